/*
 * Registers each statically linked strongSwan plugin's constructor with the plugin loader under a
 * name. In this static build no plugin registers itself, so a later load that names these plugins
 * can only find the constructors recorded here. The order of the table does not matter for
 * registration.
 */
#include <library.h>
#include <plugins/plugin.h>
#include <plugins/plugin_loader.h>

#include "extension/engine/engine_plugins.h"

/* No header declares the plugins' constructors. */
plugin_t *aesni_plugin_create(void);
plugin_t *openssl_plugin_create(void);
plugin_t *random_plugin_create(void);
plugin_t *nonce_plugin_create(void);
plugin_t *x509_plugin_create(void);
plugin_t *pubkey_plugin_create(void);
plugin_t *pem_plugin_create(void);
plugin_t *pkcs1_plugin_create(void);
plugin_t *hmac_plugin_create(void);
plugin_t *kdf_plugin_create(void);
plugin_t *md4_plugin_create(void);
plugin_t *md5_plugin_create(void);
plugin_t *eap_identity_plugin_create(void);
plugin_t *eap_mschapv2_plugin_create(void);

void kvr_engine_register_plugins(void)
{
	/* Each name must be spelled exactly as in KVR_ENGINE_PLUGINS, because that is the name the
	   loader looks the constructor up by. */
	static const struct {
		char *name;
		plugin_constructor_t create;
	} plugins[] = {
		{"aesni", aesni_plugin_create},     {"openssl", openssl_plugin_create},
		{"random", random_plugin_create},
		{"nonce", nonce_plugin_create},     {"x509", x509_plugin_create},
		{"pubkey", pubkey_plugin_create},   {"pem", pem_plugin_create},
		{"pkcs1", pkcs1_plugin_create},     {"hmac", hmac_plugin_create},
		{"kdf", kdf_plugin_create},         {"md4", md4_plugin_create},
		{"md5", md5_plugin_create},         {"eap-identity", eap_identity_plugin_create},
		{"eap-mschapv2", eap_mschapv2_plugin_create},
	};

	for (size_t i = 0; i < countof(plugins); i++)
	{
		plugin_constructor_register(plugins[i].name, plugins[i].create);
	}
}
