/* The library's IPsec backend: SAs and policies go to libipsec, the
 * user-space ESP implementation. Only UDP-encapsulated SAs are accepted. */
#include <daemon.h>
#include <ipsec.h>

#include "extension/engine/engine_state.h"

/* public comes first, so the kernel_ipsec_t pointer handed out is also the object's address. The
   listener lives inside the object, so its address stays valid until destroy unregisters it. */
typedef struct {
	kernel_ipsec_t public;
	ipsec_event_listener_t listener;
} kvr_kernel_ipsec_t;

/* libipsec reports an SA lifetime expiry: the daemon rekeys or deletes. */
static void expire(uint8_t protocol, uint32_t spi, host_t *dst, bool hard)
{
	/* Hands libipsec's expiry to the daemon's kernel interface; hard tells a hard expiry from a
	   soft one. */
	charon->kernel->expire(charon->kernel, protocol, spi, dst, hard);
}

METHOD(kernel_ipsec_t, get_features, kernel_feature_t, kvr_kernel_ipsec_t *this)
{
	/* Requiring UDP encapsulation makes the daemon encapsulate every SA, which matches the check
	   in add_sa and update_sa. */
	return KERNEL_ESP_V3_TFC | KERNEL_REQUIRE_UDP_ENCAPSULATION | KERNEL_SA_USE_TIME;
}

METHOD(kernel_ipsec_t, get_spi, status_t, kvr_kernel_ipsec_t *this, host_t *src, host_t *dst, uint8_t protocol,
	   uint32_t *spi)
{
	/* SPIs come from libipsec's SA manager, because no kernel holds SAs here. */
	return ipsec->sas->get_spi(ipsec->sas, src, dst, protocol, spi);
}

METHOD(kernel_ipsec_t, get_cpi, status_t, kvr_kernel_ipsec_t *this, host_t *src, host_t *dst, uint16_t *cpi)
{
	/* No CPIs are handed out; the backend offers no IPComp. */
	return NOT_SUPPORTED;
}

METHOD(kernel_ipsec_t, add_sa, status_t, kvr_kernel_ipsec_t *this, kernel_ipsec_sa_id_t *id,
	   kernel_ipsec_add_sa_t *data)
{
	/* SAs without encapsulation are refused outright rather than installed. */
	if (!data->encap)
	{	/* libipsec here only speaks ESP in UDP */
		return FAILED;
	}
	/* encap is known to be true at this point, so TRUE is passed for it. */
	return ipsec->sas->add_sa(ipsec->sas, id->src, id->dst, id->spi, id->proto, data->reqid, id->mark, data->tfc,
							  data->lifetime, data->enc_alg, data->enc_key, data->int_alg, data->int_key,
							  data->mode, data->ipcomp, data->cpi, data->initiator, TRUE, data->esn,
							  data->inbound, data->update);
}

METHOD(kernel_ipsec_t, update_sa, status_t, kvr_kernel_ipsec_t *this, kernel_ipsec_sa_id_t *id,
	   kernel_ipsec_update_sa_t *data)
{
	/* Changing an SA to plain ESP is refused; only its addresses can move. */
	if (!data->new_encap)
	{	/* UDP encapsulation cannot be switched off */
		return NOT_SUPPORTED;
	}
	/* Moves the SA's addresses, for example after a MOBIKE update, while keeping encapsulation on. */
	return ipsec->sas->update_sa(ipsec->sas, id->spi, id->proto, data->cpi, id->src, id->dst, data->new_src,
								 data->new_dst, data->encap, TRUE, id->mark);
}

METHOD(kernel_ipsec_t, query_sa, status_t, kvr_kernel_ipsec_t *this, kernel_ipsec_sa_id_t *id,
	   kernel_ipsec_query_sa_t *data, uint64_t *bytes, uint64_t *packets, time_t *time)
{
	/* The byte and packet counters and the use time come from libipsec; KERNEL_SA_USE_TIME above
	   advertises this. */
	return ipsec->sas->query_sa(ipsec->sas, id->src, id->dst, id->spi, id->proto, id->mark, bytes, packets, time);
}

METHOD(kernel_ipsec_t, del_sa, status_t, kvr_kernel_ipsec_t *this, kernel_ipsec_sa_id_t *id,
	   kernel_ipsec_del_sa_t *data)
{
	/* The lookup key is the source and destination addresses, the SPI, the protocol and the mark. */
	return ipsec->sas->del_sa(ipsec->sas, id->src, id->dst, id->spi, id->proto, data->cpi, id->mark);
}

METHOD(kernel_ipsec_t, flush_sas, status_t, kvr_kernel_ipsec_t *this)
{
	/* Removes every SA from libipsec at once. */
	return ipsec->sas->flush_sas(ipsec->sas);
}

METHOD(kernel_ipsec_t, add_policy, status_t, kvr_kernel_ipsec_t *this, kernel_ipsec_policy_id_t *id,
	   kernel_ipsec_manage_policy_t *data)
{
	status_t status = ipsec->policies->add_policy(ipsec->policies, data->src, data->dst, id->src_ts, id->dst_ts,
												  id->dir, data->type, data->sa, id->mark, data->prio);
	/* The generation is raised even when add_policy fails, so a changed count means the policies
	   may have changed. */
	atomic_fetch_add(&kvr_engine.policy_generation, 1);
	return status;
}

METHOD(kernel_ipsec_t, query_policy, status_t, kvr_kernel_ipsec_t *this, kernel_ipsec_policy_id_t *id,
	   kernel_ipsec_query_policy_t *data, time_t *use_time)
{
	/* Use times of policies are not reported. */
	return NOT_SUPPORTED;
}

METHOD(kernel_ipsec_t, del_policy, status_t, kvr_kernel_ipsec_t *this, kernel_ipsec_policy_id_t *id,
	   kernel_ipsec_manage_policy_t *data)
{
	status_t status = ipsec->policies->del_policy(ipsec->policies, data->src, data->dst, id->src_ts, id->dst_ts,
												  id->dir, data->type, data->sa, id->mark, data->prio);
	/* The same as add_policy: the count rises whatever the status. */
	atomic_fetch_add(&kvr_engine.policy_generation, 1);
	return status;
}

METHOD(kernel_ipsec_t, flush_policies, status_t, kvr_kernel_ipsec_t *this)
{
	ipsec->policies->flush_policies(ipsec->policies);
	/* The counter rises here too, and the call reports SUCCESS without checking the flush. */
	atomic_fetch_add(&kvr_engine.policy_generation, 1);
	return SUCCESS;
}

METHOD(kernel_ipsec_t, bypass_socket, bool, kvr_kernel_ipsec_t *this, int fd, int family)
{
	/* No kernel socket needs exempting, so there is nothing to bypass. */
	return FALSE;
}

METHOD(kernel_ipsec_t, enable_udp_decap, bool, kvr_kernel_ipsec_t *this, int fd, int family, uint16_t port)
{
	/* No kernel socket needs configuring, so success is reported and the daemon carries on. */
	return TRUE;
}

METHOD(kernel_ipsec_t, destroy, void, kvr_kernel_ipsec_t *this)
{
	/* The listener is unregistered before free, so libipsec cannot call expire through freed
	   memory. */
	ipsec->events->unregister_listener(ipsec->events, &this->listener);
	free(this);
}

kernel_ipsec_t *kvr_kernel_ipsec_create(void)
{
	kvr_kernel_ipsec_t *this;

	KVR_NEW(this,
		.public = {
			.get_features = _get_features,
			.get_spi = _get_spi,
			.get_cpi = _get_cpi,
			.add_sa = _add_sa,
			.update_sa = _update_sa,
			.query_sa = _query_sa,
			.del_sa = _del_sa,
			.flush_sas = _flush_sas,
			.add_policy = _add_policy,
			.query_policy = _query_policy,
			.del_policy = _del_policy,
			.flush_policies = _flush_policies,
			.bypass_socket = _bypass_socket,
			.enable_udp_decap = _enable_udp_decap,
			.destroy = _destroy,
		},
		.listener = {
			.expire = expire,
		},
	);
	/* If KVR_NEW leaves this as NULL, no listener is registered. */
	if (!this)
	{
		return NULL;
	}
	/* Registering the listener last means a failed creation leaves nothing registered. */
	ipsec->events->register_listener(ipsec->events, &this->listener);
	return &this->public;
}
