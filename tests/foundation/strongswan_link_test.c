/* Links the static strongSwan build and brings its three libraries up and
 * down twice in one process, with the plugins the IKE engine uses. */
#include <stdio.h>
#include <stdlib.h>

#include <daemon.h>
#include <ipsec.h>
#include <library.h>
#include <plugins/plugin_loader.h>

/* The static build registers no plugin by itself; no header declares these. */
plugin_t *random_plugin_create(void);
plugin_t *nonce_plugin_create(void);
plugin_t *openssl_plugin_create(void);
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

static const struct {
	char *name;
	void *create;
} plugins[] = {
	{"random", random_plugin_create},     {"nonce", nonce_plugin_create},
	{"openssl", openssl_plugin_create},   {"x509", x509_plugin_create},
	{"pubkey", pubkey_plugin_create},     {"pem", pem_plugin_create},
	{"pkcs1", pkcs1_plugin_create},       {"hmac", hmac_plugin_create},
	{"kdf", kdf_plugin_create},           {"md4", md4_plugin_create},
	{"md5", md5_plugin_create},           {"eap-identity", eap_identity_plugin_create},
	{"eap-mschapv2", eap_mschapv2_plugin_create},
};

#define PLUGIN_LIST "random nonce openssl x509 pubkey pem pkcs1 hmac kdf md4 md5 eap-identity eap-mschapv2"

static int fail(const char *what, int round)
{
	fprintf(stderr, "round %d: %s failed\n", round, what);
	return 1;
}

static int bring_up_and_down(int round)
{
	if (!library_init("", "charon"))
	{
		library_deinit();
		return fail("library_init", round);
	}
	if (!libipsec_init())
	{
		libipsec_deinit();
		library_deinit();
		return fail("libipsec_init", round);
	}
	if (!libcharon_init())
	{
		libcharon_deinit();
		libipsec_deinit();
		library_deinit();
		return fail("libcharon_init", round);
	}
	int rc = 0;
	if (!lib->plugins->load(lib->plugins, PLUGIN_LIST))
	{
		rc = fail("plugin load", round);
	}
	else
	{
		/* every plugin of the list must really be there */
		char *loaded = lib->plugins->loaded_plugins(lib->plugins);
		for (size_t i = 0; i < countof(plugins); i++)
		{
			if (!strstr(loaded, plugins[i].name))
			{
				fprintf(stderr, "round %d: plugin %s missing (%s)\n", round, plugins[i].name, loaded);
				rc = 1;
			}
		}
		/* the crypto the engine depends on is usable */
		hasher_t *md4 = lib->crypto->create_hasher(lib->crypto, HASH_MD4);
		if (!md4)
		{
			rc = fail("MD4 hasher", round);
		}
		DESTROY_IF(md4);
	}
	libcharon_deinit();
	libipsec_deinit();
	library_deinit();
	return rc;
}

int main(void)
{
	for (size_t i = 0; i < countof(plugins); i++)
	{
		plugin_constructor_register(plugins[i].name, plugins[i].create);
	}
	for (int round = 1; round <= 2; round++)
	{
		if (bring_up_and_down(round))
		{
			return 1;
		}
	}
	puts("strongSwan up and down twice");
	return 0;
}
