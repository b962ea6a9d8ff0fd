/* The strongSwan plugins the IKE engine runs with. */
#ifndef KVR_ENGINE_PLUGINS_H_
#define KVR_ENGINE_PLUGINS_H_

/* Load order: the library's own random and nonce first, then aesni ahead of
 * openssl (the first plugin that offers an algorithm serves it: AES with
 * AES-NI keeps its key schedule and GHASH tables per SA, where openssl sets
 * up a cipher context for every ESP packet; on a CPU without AES-NI aesni
 * offers nothing and openssl serves), then the rest that build on it. */
#define KVR_ENGINE_PLUGINS "random nonce aesni openssl x509 pubkey pem pkcs1 hmac kdf md4 md5 eap-identity eap-mschapv2"

/* The static build registers no plugin by itself: makes every plugin of
 * KVR_ENGINE_PLUGINS known to the plugin loader. Idempotent. */
void kvr_engine_register_plugins(void);

#endif
