/* Links the static strongSwan build and brings its three libraries up and
 * down twice in one process, with the plugins the IKE engine uses. */
#include <stdio.h>
#include <stdlib.h>

#include <daemon.h>
#include <ipsec.h>
#include <library.h>
#include <plugins/plugin_loader.h>

#include "extension/engine/engine_plugins.h"

static const char *const plugin_names[] = {
	"random", "nonce", "openssl", "x509", "pubkey", "pem", "pkcs1",
	"hmac", "kdf", "md4", "md5", "eap-identity", "eap-mschapv2",
};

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
	if (!lib->plugins->load(lib->plugins, KVR_ENGINE_PLUGINS))
	{
		rc = fail("plugin load", round);
	}
	else
	{
		/* every plugin of the list must really be there */
		char *loaded = lib->plugins->loaded_plugins(lib->plugins);
		for (size_t i = 0; i < countof(plugin_names); i++)
		{
			if (!strstr(loaded, plugin_names[i]))
			{
				fprintf(stderr, "round %d: plugin %s missing (%s)\n", round, plugin_names[i], loaded);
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
	kvr_engine_register_plugins();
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
