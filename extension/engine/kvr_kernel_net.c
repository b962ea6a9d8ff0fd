/* The library's view of the network: one local IPv4 address on one
 * interface. Addresses and routes are applied by the packet tunnel's own
 * network settings, so installing them here succeeds without doing anything. */
#include "extension/engine/engine_state.h"

/* The object has no state of its own. Every answer comes from kvr_engine's local address or is a
   constant. */
typedef struct {
	kernel_net_t public;
} kvr_kernel_net_t;

/* A copy of the local address, or NULL when there is none. */
static host_t *local_copy(void)
{
	host_t *copy = NULL;

	/* The clone is made under the lock, so the caller owns a copy that stays valid even if
	   local_host is replaced after the lock is released. */
	pthread_mutex_lock(&kvr_engine.local_host_lock);
	if (kvr_engine.local_host)
	{
		copy = kvr_engine.local_host->clone(kvr_engine.local_host);
	}
	pthread_mutex_unlock(&kvr_engine.local_host_lock);
	return copy;
}

METHOD(kernel_net_t, get_features, kernel_feature_t, kvr_kernel_net_t *this)
{
	/* No features are advertised. */
	return 0;
}

METHOD(kernel_net_t, get_source_addr, host_t *, kvr_kernel_net_t *this, host_t *dest, host_t *src)
{
	/* Every IPv4 destination gets the same single local address; other families and NULL get none. */
	if (!dest || dest->get_family(dest) != AF_INET)
	{
		return NULL;
	}
	return local_copy();
}

METHOD(kernel_net_t, get_nexthop, host_t *, kvr_kernel_net_t *this, host_t *dest, int prefix, host_t *src,
	   char **iface)
{
	/* The caller owns the duplicated interface name. If strdup fails, NULL is returned before any
	   address is looked up. */
	if (iface && !(*iface = strdup(KVR_INTERFACE_NAME)))
	{
		return NULL;
	}
	/* The next hop answered is the local address that get_source_addr finds. */
	return get_source_addr(this, dest, src);
}

METHOD(kernel_net_t, get_interface, bool, kvr_kernel_net_t *this, host_t *host, char **name)
{
	if (name && !(*name = strdup(KVR_INTERFACE_NAME)))
	{
		return FALSE;
	}
	/* Only IPv4 hosts count as being on the interface. */
	return host && host->get_family(host) == AF_INET;
}

/* The enumerator uses this to destroy its single host when the enumerator itself is destroyed. */
static void destroy_host(void *host)
{
	((host_t *)host)->destroy((host_t *)host);
}

METHOD(kernel_net_t, create_address_enumerator, enumerator_t *, kvr_kernel_net_t *this,
	   kernel_address_type_t which)
{
	/* which is ignored: the only address is returned for every type. The enumerator takes
	   ownership of the copy. */
	host_t *local = local_copy();

	if (!local)
	{
		return enumerator_create_empty();
	}
	return enumerator_create_single(local, destroy_host);
}

METHOD(kernel_net_t, create_local_subnet_enumerator, enumerator_t *, kvr_kernel_net_t *this)
{
	return enumerator_create_empty();
}

/* Virtual IPs and routes are installed by the tunnel's own network settings, so these calls only
   report success. */
METHOD(kernel_net_t, add_ip, status_t, kvr_kernel_net_t *this, host_t *virtual_ip, int prefix, char *iface)
{
	return SUCCESS;
}

METHOD(kernel_net_t, del_ip, status_t, kvr_kernel_net_t *this, host_t *virtual_ip, int prefix, bool wait)
{
	return SUCCESS;
}

METHOD(kernel_net_t, add_route, status_t, kvr_kernel_net_t *this, chunk_t dst_net, uint8_t prefixlen,
	   host_t *gateway, host_t *src_ip, char *if_name, bool pass)
{
	return SUCCESS;
}

METHOD(kernel_net_t, del_route, status_t, kvr_kernel_net_t *this, chunk_t dst_net, uint8_t prefixlen,
	   host_t *gateway, host_t *src_ip, char *if_name, bool pass)
{
	return SUCCESS;
}

METHOD(kernel_net_t, destroy, void, kvr_kernel_net_t *this)
{
	free(this);
}

kernel_net_t *kvr_kernel_net_create(void)
{
	kvr_kernel_net_t *this;

	KVR_NEW(this,
		.public = {
			.get_features = _get_features,
			.get_source_addr = _get_source_addr,
			.get_nexthop = _get_nexthop,
			.get_interface = _get_interface,
			.create_address_enumerator = _create_address_enumerator,
			.create_local_subnet_enumerator = _create_local_subnet_enumerator,
			.add_ip = _add_ip,
			.del_ip = _del_ip,
			.add_route = _add_route,
			.del_route = _del_route,
			.destroy = _destroy,
		},
	);
	/* NULL when allocation fails. */
	return this ? &this->public : NULL;
}
