/* The strongSwan plugins the IKE engine runs with. */
#ifndef KVR_ENGINE_PLUGINS_H_
#define KVR_ENGINE_PLUGINS_H_

/* Load order: the library's own random and nonce first, then openssl, then
 * the rest that build on it. */
#define KVR_ENGINE_PLUGINS "random nonce openssl x509 pubkey pem pkcs1 hmac kdf md4 md5 eap-identity eap-mschapv2"

/* The static build registers no plugin by itself: makes every plugin of
 * KVR_ENGINE_PLUGINS known to the plugin loader. Idempotent. */
void kvr_engine_register_plugins(void);

#endif
