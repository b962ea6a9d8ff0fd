/* The IKE engine bridge: configures strongSwan for one IKEv2 connection
 * (EAP-MSCHAPv2 for the user, a trusted certificate for the gateway, a
 * virtual IPv4 address and DNS servers, a full-tunnel IPv4 CHILD_SA with
 * user-space ESP) and connects it to the hooks of the running engine. */
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <daemon.h>
#include <ipsec.h>
#include <attributes/attribute_handler.h>
#include <bus/listeners/listener.h>
#include <encoding/payloads/cert_payload.h>
#include <encoding/payloads/certreq_payload.h>
#include <processing/jobs/callback_job.h>
#include <sa/ikev2/tasks/ike_mobike.h>

#include "extension/engine/engine_plugins.h"
#include "extension/engine/esp_layout.h"
#include "extension/engine/engine_state.h"


/* Six jobs hold a worker for the library's lifetime (scheduler, receiver,
 * sender, libipsec's event relay and its inbound and outbound processors);
 * the rest serve IKE messages, retransmissions, MOBIKE and ESP. */
#define WORKER_THREADS 16

/* Send buffer of the socket pair, in bytes (about 900 ESP frames). */
#define SOCKET_PAIR_BUFFER (2 << 20)

#define PEER_NAME "kelvora"
#define FEATURE_PLUGIN "kelvora-apple"

kvr_data_path_counters_t kvr_data_path;

void kvr_data_path_read(kvr_data_path_counters_t *out)
{
	out->packets_out = __atomic_load_n(&kvr_data_path.packets_out, __ATOMIC_RELAXED);
	out->packets_in = __atomic_load_n(&kvr_data_path.packets_in, __ATOMIC_RELAXED);
	out->copies_out = __atomic_load_n(&kvr_data_path.copies_out, __ATOMIC_RELAXED);
	out->copies_in = __atomic_load_n(&kvr_data_path.copies_in, __ATOMIC_RELAXED);
	out->dropped_in = __atomic_load_n(&kvr_data_path.dropped_in, __ATOMIC_RELAXED);
}

kvr_engine_state_t kvr_engine = {
	.local_host_lock = PTHREAD_MUTEX_INITIALIZER,
	.socket_pair = {-1, -1},
	.address_update = -1,
};

static bool is_stopping(void)
{
	return atomic_load_explicit(&kvr_engine.stopping, memory_order_acquire);
}

static bool is_active(const void *context)
{
	return context && atomic_load_explicit(&kvr_engine.owner, memory_order_acquire) == context;
}

/* Reports a failure unless the engine is stopping. No once-only guard: the
 * caller stops the engine on the first report, whose reason counts. */
static void fail_step(kvr_failure_t failure)
{
	if (!is_stopping() && kvr_engine.hooks.failed)
	{
		kvr_engine.hooks.failed(kvr_engine.hooks.context, failure);
	}
}

bool kvr_is_dotted_ipv4(const char *text)
{
	struct in_addr addr;

	return text && inet_pton(AF_INET, text, &addr) == 1;
}

/* The library's own debug output goes nowhere. */
static void dbg_silent(debug_t group, level_t level, char *fmt, ...)
{
}

/* ---- attribute handler: asks for and accepts IPv4 DNS servers ---- */

static bool handle_attribute(attribute_handler_t *this, ike_sa_t *ike_sa,
	   configuration_attribute_type_t type, chunk_t data)
{
	return type == INTERNAL_IP4_DNS && data.len == 4;
}

static void release_attribute(attribute_handler_t *this, ike_sa_t *ike_sa,
	   configuration_attribute_type_t type, chunk_t data)
{
}

/* Yields one request: INTERNAL_IP4_DNS with an empty value. */
typedef struct {
	enumerator_t public;
	bool done;
} dns_request_enumerator_t;

METHOD(enumerator_t, dns_request_enumerate, bool, dns_request_enumerator_t *this, va_list args)
{
	configuration_attribute_type_t *type;
	chunk_t *data;

	VA_ARGS_VGET(args, type, data);
	if (this->done)
	{
		return FALSE;
	}
	this->done = TRUE;
	*type = INTERNAL_IP4_DNS;
	*data = chunk_empty;
	return TRUE;
}

METHOD(enumerator_t, dns_request_destroy, void, dns_request_enumerator_t *this)
{
	free(this);
}

static enumerator_t *create_attribute_enumerator(attribute_handler_t *this,
	   ike_sa_t *ike_sa, linked_list_t *vips)
{
	dns_request_enumerator_t *enumerator;

	if (!KVR_NEW(enumerator,
		.public = {
			.enumerate = enumerator_enumerate_default,
			.venumerate = _dns_request_enumerate,
			.destroy = _dns_request_destroy,
		},
	))
	{	/* no request this time rather than none at all */
		return enumerator_create_empty();
	}
	return &enumerator->public;
}

/* ---- bus listener ---- */

/* Formats the IPv4 address of a 4-byte chunk into buf. */
static bool format_ipv4(chunk_t address, char buf[INET_ADDRSTRLEN])
{
	return address.len == 4 && inet_ntop(AF_INET, address.ptr, buf, INET_ADDRSTRLEN) != NULL;
}

/* The gateway answered the first IKE_AUTH request with nothing but an
 * AUTHENTICATION_FAILED notification: it refused before any EAP exchange,
 * so before it saw a password. A gateway does so when it serves no
 * configuration for the server identity that was asked for (its certificate
 * names another host). Reset by every start. */
static atomic_bool identity_refused;

static void note_identity_refusal(message_t *message)
{
	if (message->get_exchange_type(message) == IKE_AUTH && !message->get_request(message) &&
		message->get_message_id(message) == 1 && message->get_notify(message, AUTHENTICATION_FAILED) &&
		!message->get_payload(message, PLV2_EAP) && !message->get_payload(message, PLV2_AUTH))
	{
		atomic_store_explicit(&identity_refused, TRUE, memory_order_release);
	}
}

static bool on_alert(listener_t *this, ike_sa_t *ike_sa, alert_t alert, va_list args)
{
	switch (alert)
	{
		case ALERT_LOCAL_AUTH_FAILED:
			/* Our side is EAP only: the gateway refused the user, by an
			 * AUTHENTICATION_FAILED notification or an EAP failure, unless
			 * it refused the server identity before the user's turn. */
			fail_step(atomic_load_explicit(&identity_refused, memory_order_acquire) ? KVR_FAILURE_CERTIFICATE
																					: KVR_FAILURE_AUTHENTICATION);
			break;
		case ALERT_PEER_AUTH_FAILED:
			/* The gateway did not prove the server's identity: no trusted
			 * certificate for it, another identity, a bad signature. */
			fail_step(KVR_FAILURE_CERTIFICATE);
			break;
		case ALERT_RETRANSMIT_SEND_TIMEOUT:
			fail_step(KVR_FAILURE_UNANSWERED);
			break;
		default:
			break;
	}
	return TRUE;
}

/* Evaluates the certificates of one incoming message; a trusted leaf goes
 * to the credential set, which lets the library verify the gateway's AUTH. */
static void evaluate_certificates(message_t *message)
{
	enumerator_t *enumerator;
	payload_t *payload;
	certificate_t *certs[KVR_ENGINE_MAX_CHAIN + 1];
	kvr_bytes_t ders[KVR_ENGINE_MAX_CHAIN + 1];
	chunk_t encodings[KVR_ENGINE_MAX_CHAIN + 1];
	size_t count = 0, leaf = 0;
	bool too_many = FALSE;

	enumerator = message->create_payload_enumerator(message);
	while (enumerator->enumerate(enumerator, &payload))
	{
		if (payload->get_type(payload) != PLV2_CERTIFICATE)
		{
			continue;
		}
		certificate_t *cert = ((cert_payload_t *)payload)->get_cert((cert_payload_t *)payload);
		chunk_t der = chunk_empty;

		if (!cert)
		{
			continue;
		}
		if (!cert->get_encoding(cert, CERT_ASN1_DER, &der))
		{
			cert->destroy(cert);
			continue;
		}
		if (count == countof(certs))
		{	/* more than the limit: the count is all that matters now */
			too_many = TRUE;
			chunk_free(&der);
			cert->destroy(cert);
			continue;
		}
		certs[count] = cert;
		encodings[count] = der;
		ders[count] = (kvr_bytes_t){.data = der.ptr, .len = der.len};
		count++;
	}
	enumerator->destroy(enumerator);

	if (count > 0)
	{
		kvr_trust_result_t result = too_many ? KVR_TRUST_TOO_MANY
			: kvr_engine.hooks.evaluate_trust(kvr_engine.hooks.context, ders, count,
											  kvr_engine.server_name, &leaf);
		switch (result)
		{
			case KVR_TRUST_PASSED:
				if (leaf < count)
				{
					kvr_engine.credential_set->add_cert(kvr_engine.credential_set, TRUE,
														certs[leaf]->get_ref(certs[leaf]));
				}
				break;
			case KVR_TRUST_FAILED:
				fail_step(KVR_FAILURE_CERTIFICATE);
				break;
			case KVR_TRUST_NO_CERTIFICATE:
			case KVR_TRUST_TOO_MANY:
				break;
		}
	}
	for (size_t i = 0; i < count; i++)
	{
		chunk_free(&encodings[i]);
		certs[i]->destroy(certs[i]);
	}
}

/* The first IKE_AUTH request asks for the gateway's certificate, as a
 * standard initiator does. The trust anchors live outside the library, so
 * the library itself would send no request and a gateway that sends its
 * certificate only when asked would send none. An empty X.509 request asks
 * for a certificate from any authority; the check of what arrives stays
 * the same. */
static void request_certificate(message_t *message)
{
	enumerator_t *enumerator;
	payload_t *payload;
	bool present = FALSE;

	if (message->get_exchange_type(message) != IKE_AUTH || !message->get_request(message) ||
		message->get_message_id(message) != 1)
	{
		return;
	}
	enumerator = message->create_payload_enumerator(message);
	while (enumerator->enumerate(enumerator, &payload))
	{
		present = present || payload->get_type(payload) == PLV2_CERTREQ;
	}
	enumerator->destroy(enumerator);
	if (!present)
	{
		message->add_payload(message, (payload_t *)certreq_payload_create_type(CERT_X509));
	}
}

/* Notes the message ID of an outgoing MOBIKE address update. */
static void note_address_update(message_t *message)
{
	if (message->get_exchange_type(message) == INFORMATIONAL && message->get_request(message) &&
		message->get_notify(message, UPDATE_SA_ADDRESSES))
	{
		atomic_store_explicit(&kvr_engine.address_update, (long long)message->get_message_id(message),
							  memory_order_release);
	}
}

/* The answer to the address update: the gateway has moved its SAs to the
 * new local address (a responder updates them before it answers). */
static void check_address_update(message_t *message)
{
	long long expected = (long long)message->get_message_id(message);

	if (message->get_exchange_type(message) == INFORMATIONAL && !message->get_request(message) &&
		atomic_compare_exchange_strong(&kvr_engine.address_update, &expected, -1) && !is_stopping() &&
		kvr_engine.hooks.moved)
	{
		kvr_engine.hooks.moved(kvr_engine.hooks.context);
	}
}

/* A gateway that cannot move its SAs in place replaces the CHILD_SA after
 * the address update; only once the replaced one is deleted does it send
 * on the new one, to the new address. */
static bool on_child_state_change(listener_t *this, ike_sa_t *ike_sa, child_sa_t *child_sa,
	   child_sa_state_t state)
{
	if (state == CHILD_DELETED && !is_stopping() && kvr_engine.hooks.moved)
	{
		kvr_engine.hooks.moved(kvr_engine.hooks.context);
	}
	return TRUE;
}

static bool on_message(listener_t *this, ike_sa_t *ike_sa, message_t *message, bool incoming,
	   bool plain)
{
	if (!plain)
	{
		return TRUE;
	}
	if (!incoming)
	{
		request_certificate(message);
		note_address_update(message);
	}
	else if (!is_stopping())
	{
		note_identity_refusal(message);
		evaluate_certificates(message);
		check_address_update(message);
	}
	return TRUE;
}

static bool on_ike_updown(listener_t *this, ike_sa_t *ike_sa, bool up)
{
	if (up)
	{
		atomic_store_explicit(&kvr_engine.mobike_supported, ike_sa->supports_extension(ike_sa, EXT_MOBIKE),
							  memory_order_release);
	}
	else
	{
		fail_step(KVR_FAILURE_NEGOTIATION);
	}
	return TRUE;
}

/* True when the selector covers all of IPv4, every protocol and port. */
static bool is_full_range(traffic_selector_t *ts)
{
	static const uint8_t zero[4] = {0, 0, 0, 0}, ones[4] = {255, 255, 255, 255};
	chunk_t from = ts->get_from_address(ts), to = ts->get_to_address(ts);

	/* the address chunks point into the selector */
	return ts->get_type(ts) == TS_IPV4_ADDR_RANGE && ts->get_protocol(ts) == 0 &&
		   ts->get_from_port(ts) == 0 && ts->get_to_port(ts) == 65535 &&
		   from.len == 4 && to.len == 4 && memeq(from.ptr, zero, 4) && memeq(to.ptr, ones, 4);
}

/* The CHILD_SA is up: report the virtual address and DNS servers, or a
 * failure when the configuration is not usable. */
static void child_up(ike_sa_t *ike_sa, child_sa_t *child_sa)
{
	char address[INET_ADDRSTRLEN] = "";
	char (*dns)[INET_ADDRSTRLEN] = NULL;
	const char **dns_list = NULL;
	size_t dns_count = 0;
	enumerator_t *enumerator;
	host_t *vip;
	bool full_range = FALSE, out_of_memory = FALSE;

	enumerator = ike_sa->create_virtual_ip_enumerator(ike_sa, TRUE);
	while (enumerator->enumerate(enumerator, &vip))
	{
		char text[INET_ADDRSTRLEN];

		if (vip->get_family(vip) == AF_INET && !vip->is_anyaddr(vip) && format_ipv4(vip->get_address(vip), text))
		{
			memcpy(address, text, sizeof(text));
		}
	}
	enumerator->destroy(enumerator);

	configuration_attribute_type_t type;
	chunk_t value;
	bool handled;

	enumerator = ike_sa->create_attribute_enumerator(ike_sa);
	while (enumerator->enumerate(enumerator, &type, &value, &handled))
	{
		char text[INET_ADDRSTRLEN];

		if (type == INTERNAL_IP4_DNS && format_ipv4(value, text))
		{
			char (*grown)[INET_ADDRSTRLEN] = realloc(dns, (dns_count + 1) * sizeof(*dns));

			if (!grown)
			{	/* out of memory: not a usable configuration */
				out_of_memory = TRUE;
				break;
			}
			dns = grown;
			memcpy(dns[dns_count++], text, sizeof(text));
		}
	}
	enumerator->destroy(enumerator);

	traffic_selector_t *ts;

	enumerator = child_sa->create_ts_enumerator(child_sa, FALSE);
	while (enumerator->enumerate(enumerator, &ts))
	{
		full_range = full_range || is_full_range(ts);
	}
	enumerator->destroy(enumerator);

	if (!out_of_memory && address[0] && dns_count > 0 && full_range &&
		(dns_list = malloc(dns_count * sizeof(*dns_list))))
	{
		for (size_t i = 0; i < dns_count; i++)
		{
			dns_list[i] = dns[i];
		}
		kvr_engine.hooks.configured(kvr_engine.hooks.context, address, dns_list, dns_count);
	}
	else
	{
		fail_step(KVR_FAILURE_NEGOTIATION);
	}
	free(dns_list);
	free(dns);
}

static bool on_child_updown(listener_t *this, ike_sa_t *ike_sa, child_sa_t *child_sa, bool up)
{
	if (is_stopping())
	{
		return TRUE;
	}
	if (up)
	{
		child_up(ike_sa, child_sa);
	}
	else
	{
		fail_step(KVR_FAILURE_NEGOTIATION);
	}
	return TRUE;
}

/* Registered by every start, never freed: the daemon forgets it on deinit. */
static attribute_handler_t attribute_handler = {
	.handle = handle_attribute,
	.release = release_attribute,
	.create_attribute_enumerator = create_attribute_enumerator,
};

static listener_t bus_listener = {
	.alert = on_alert,
	.message = on_message,
	.ike_updown = on_ike_updown,
	.child_updown = on_child_updown,
	.child_state_change = on_child_state_change,
};

/* ---- packet paths ---- */

/* Receiver: an ESP packet from the gateway goes to libipsec for decryption. */
static void receive_esp(void *data, packet_t *packet)
{
	ipsec->processor->queue_inbound(ipsec->processor, esp_packet_create_from_packet(packet));
}

/* libipsec: one decrypted packet from the gateway. */
static void deliver_inbound(void *data, ip_packet_t *packet)
{
	if (!is_stopping())
	{
		chunk_t bytes = packet->get_encoding(packet);

		kvr_engine.hooks.receive_packet(kvr_engine.hooks.context, bytes.ptr, bytes.len);
	}
	packet->destroy(packet);
}

/* Bytes for the gateway, straight to the send hook, with the same checks as
 * the socket piece's send: only the gateway, only its ports. */
static void send_to_gateway(host_t *dst, chunk_t bytes)
{
	uint16_t port = dst->get_port(dst);

	if (!is_stopping() && (port == 500 || port == 4500) && kvr_engine.gateway_host &&
		dst->ip_equals(dst, kvr_engine.gateway_host))
	{
		kvr_engine.hooks.send_datagram(kvr_engine.hooks.context, bytes.ptr, bytes.len, port);
	}
}

/* libipsec: one encrypted packet for the gateway, sent without marker.
 * It goes to the send hook from libipsec's outbound thread, not through the
 * daemon's sender queue: one thread hand-off less per packet. */
static void send_outbound(void *data, esp_packet_t *packet, bool encap)
{
	packet_t *raw = (packet_t *)packet;

	send_to_gateway(raw->get_destination(raw), raw->get_data(raw));
	raw->destroy(raw);
}

/* The SA a batch of packets has checked out, kept for the next packets of
 * the batch that need the same one: one check-out and check-in of libipsec's
 * SA manager per batch instead of per packet. Other users of the SA (a
 * rekey's update, a query, a delete) wait at most for the rest of the batch. */
typedef struct {
	ipsec_sa_t *sa;
	uint32_t reqid; /* outbound: the reqid it was checked out by */
	uint32_t spi;   /* inbound: the SPI it was checked out by */
} sa_hold_t;

static void release_sa(sa_hold_t *hold)
{
	if (hold->sa)
	{
		ipsec->sas->checkin(ipsec->sas, hold->sa);
		hold->sa = NULL;
	}
}

/* The gateway's ESP for one SA. */
static void send_sealed(ipsec_sa_t *sa, chunk_t esp)
{
	send_to_gateway(sa->get_destination(sa), esp);
}

/* Checks out the SA of `reqid` into the batch's hold (or keeps the one held);
 * NULL, with an acquire raised where libipsec asks for one, when none is
 * installed. */
static ipsec_sa_t *hold_sa(uint32_t reqid, sa_hold_t *hold)
{
	bool acquire = FALSE;

	if (!hold->sa || hold->reqid != reqid)
	{
		release_sa(hold);
		hold->sa = ipsec->sas->checkout_by_reqid(ipsec->sas, reqid, FALSE, &acquire);
		hold->reqid = reqid;
	}
	if (!hold->sa && acquire)
	{
		ipsec->events->acquire(ipsec->events, reqid);
	}
	return hold->sa;
}

/* An outbound packet that libipsec parses itself (one the quick selector
 * read below does not take): encrypted and sent on the caller's thread with
 * the steps libipsec's outbound processor takes: the policy that covers it,
 * its SA, ESP, the SA's use counted. */
static void encrypt_outbound(ip_packet_t *packet, sa_hold_t *hold)
{
	ipsec_policy_t *policy = ipsec->policies->find_by_packet(ipsec->policies, packet, FALSE, 0);

	if (!policy)
	{
		packet->destroy(packet);
		return;
	}
	uint32_t reqid = policy->get_reqid(policy);
	policy->destroy(policy);
	ipsec_sa_t *sa = hold_sa(reqid, hold);
	if (!sa)
	{
		packet->destroy(packet);
		return;
	}
	host_t *src = sa->get_source(sa), *dst = sa->get_destination(sa);
	esp_packet_t *esp = esp_packet_create_from_payload(src->clone(src), dst->clone(dst), packet);
	if (esp->encrypt(esp, sa->get_esp_context(sa), sa->get_spi(sa)) != SUCCESS)
	{
		esp->destroy(esp);
		return;
	}
	sa->update_usestats(sa, packet->get_encoding(packet).len);
	/* the packet's copy into engine memory and libipsec's into the ESP buffer */
	KVR_COUNT(packets_out, 1);
	KVR_COUNT(copies_out, 2);
	packet_t *raw = (packet_t *)esp;
	send_sealed(sa, raw->get_data(raw));
	esp->destroy(esp);
}

/* What selects a packet's policy, as libipsec's IPv4 parse reads it:
 * addresses, protocol, and the ports of TCP and UDP in a packet that is not
 * a later fragment. */
typedef struct {
	uint8_t src[4];
	uint8_t dst[4];
	uint16_t sport;
	uint16_t dport;
	uint8_t proto;
} selector_t;

/* The selector of a plain IPv4 packet: a header of 20 to 60 bytes inside
 * it, a total length equal to the packet's, and the TCP or UDP header whole
 * where it is read. False for anything else, which libipsec parses itself. */
static bool selector_of(const uint8_t *data, size_t len, selector_t *selector)
{
	size_t header = (size_t)(data[0] & 0x0f) * 4;

	if (len < 20 || (data[0] >> 4) != 4 || header < 20 || header > len || untoh16((void *)(data + 2)) != len)
	{
		return FALSE;
	}
	memset(selector, 0, sizeof(*selector));
	memcpy(selector->src, data + 12, 4);
	memcpy(selector->dst, data + 16, 4);
	selector->proto = data[9];
	if ((untoh16((void *)(data + 6)) & 0x1fff) == 0 && (selector->proto == IPPROTO_TCP || selector->proto == IPPROTO_UDP))
	{
		if (len - header < (selector->proto == IPPROTO_TCP ? 20u : 8u))
		{
			return FALSE;
		}
		selector->sport = untoh16((void *)(data + header));
		selector->dport = untoh16((void *)(data + header + 2));
	}
	return TRUE;
}

/* The policy lookups of one batch, by selector: a flow's packets look their
 * policy up once per batch, not once each. Forgotten when a policy changes. */
#define POLICY_MEMOS 8
typedef struct {
	unsigned long long generation;
	size_t count;
	size_t next;
	struct {
		selector_t selector;
		bool found;
		uint32_t reqid;
	} memo[POLICY_MEMOS];
} policy_memo_t;

/* Whether a policy covers the packet of `selector`, looked up once per
 * selector and batch: outbound any policy, giving its reqid; inbound one of
 * the SA `*reqid`. */
static bool policy_lookup(const uint8_t *data, size_t len, const selector_t *selector, policy_memo_t *memo, bool inbound,
						  uint32_t *reqid)
{
	/* read before the lookup: a change during it forgets its answer */
	unsigned long long generation = atomic_load(&kvr_engine.policy_generation);
	size_t i;

	if (generation != memo->generation)
	{
		memo->generation = generation;
		memo->count = memo->next = 0;
	}
	for (i = 0; i < memo->count; i++)
	{
		if ((!inbound || memo->memo[i].reqid == *reqid) &&
			memcmp(&memo->memo[i].selector, selector, sizeof(*selector)) == 0)
		{
			*reqid = memo->memo[i].reqid;
			return memo->memo[i].found;
		}
	}
	chunk_t copy;
	if (!kvr_chunk_copy(data, len, &copy))
	{
		return FALSE;
	}
	bool found = FALSE;
	uint32_t wanted = inbound ? *reqid : 0;
	ip_packet_t *packet = ip_packet_create(copy);
	if (!inbound)
	{
		*reqid = 0;
	}
	if (packet)
	{
		ipsec_policy_t *policy = ipsec->policies->find_by_packet(ipsec->policies, packet, inbound, wanted);
		if (policy)
		{
			found = TRUE;
			if (!inbound)
			{
				*reqid = policy->get_reqid(policy);
			}
			policy->destroy(policy);
		}
		packet->destroy(packet);
	}
	i = memo->next;
	memo->memo[i].selector = *selector;
	memo->memo[i].found = found;
	memo->memo[i].reqid = *reqid;
	memo->next = (i + 1) % POLICY_MEMOS;
	if (memo->count < POLICY_MEMOS)
	{
		memo->count++;
	}
	return found;
}

typedef enum {
	SEAL_DONE,
	SEAL_NO_ROOM,
	SEAL_FAILED,
} seal_result_t;

/* Seals a packet into ESP where it lies, as libipsec's ESP encryption lays
 * it out (SPI, sequence number, IV, the packet, padding 1, 2, 3..., pad
 * length, next header, ICV) with the SA's own sequence numbers, IV
 * generator and AEAD: the header goes into the room before the packet, the
 * trailer and ICV into the room after it. SEAL_NO_ROOM, with nothing used
 * up, when the room does not suffice. */
static seal_result_t seal_in_place(ipsec_sa_t *sa, kvr_packet_buffer_t *packet, chunk_t *esp)
{
	esp_context_t *context = sa->get_esp_context(sa);
	aead_t *aead = context->get_aead(context);
	iv_gen_t *iv_gen = aead->get_iv_gen(aead);
	uint32_t seqno, spi = sa->get_spi(sa);

	if (!iv_gen)
	{
		return SEAL_FAILED;
	}
	size_t block = aead->get_block_size(aead), iv_len = aead->get_iv_size(aead), icv_len = aead->get_icv_size(aead);
	size_t plain_len = packet->len + 2;
	size_t padding = pad_len(plain_len, block);
	/* the ICV starts on a 4-byte boundary */
	padding += pad_len(iv_len + plain_len + padding, 4);
	plain_len += padding;
	if (packet->headroom < 8 + iv_len || packet->tailroom < padding + 2 + icv_len)
	{
		return SEAL_NO_ROOM;
	}
	if (!context->next_seqno(context, &seqno))
	{
		return SEAL_FAILED;
	}
	uint8_t *head = packet->data - 8 - iv_len, *trailer = packet->data + packet->len;
	memcpy(head, &spi, 4); /* already in network order */
	htoun32(head + 4, seqno);
	if (!iv_gen->get_iv(iv_gen, seqno, iv_len, head + 8))
	{
		return SEAL_FAILED;
	}
	for (size_t i = 0; i < padding; i++)
	{
		trailer[i] = (uint8_t)(i + 1);
	}
	trailer[padding] = (uint8_t)padding;
	trailer[padding + 1] = IPPROTO_IPIP;
	if (!aead->encrypt(aead, chunk_create(packet->data, plain_len), chunk_create(head, 8),
					   chunk_create(head + 8, iv_len), NULL))
	{
		return SEAL_FAILED;
	}
	*esp = chunk_create(head, 8 + iv_len + plain_len + icv_len);
	return SEAL_DONE;
}

/* One outbound packet: its policy (remembered for the batch), the batch's
 * SA, ESP sealed in place, or in one copy with room where the packet has
 * too little. */
static void write_one(kvr_packet_buffer_t *packet, sa_hold_t *hold, policy_memo_t *memo)
{
	selector_t selector;
	uint32_t reqid;

	if (!packet->data || packet->len > 65535)
	{
		return;
	}
	if (!selector_of(packet->data, packet->len, &selector))
	{
		chunk_t copy;

		if (packet->len >= 20 && (packet->data[0] >> 4) == 4 && kvr_chunk_copy(packet->data, packet->len, &copy))
		{
			ip_packet_t *parsed = ip_packet_create(copy);
			if (parsed)
			{
				encrypt_outbound(parsed, hold);
			}
		}
		return;
	}
	if (!policy_lookup(packet->data, packet->len, &selector, memo, FALSE, &reqid))
	{
		return;
	}
	ipsec_sa_t *sa = hold_sa(reqid, hold);
	if (!sa)
	{
		return;
	}
	chunk_t esp;
	seal_result_t sealed = seal_in_place(sa, packet, &esp);
	uint8_t *copy = NULL;
	if (sealed == SEAL_NO_ROOM)
	{
		kvr_packet_buffer_t roomy = {
			.len = packet->len,
			.headroom = KVR_ESP_HEADROOM,
			.tailroom = KVR_ESP_TAILROOM,
		};
		if (!(copy = malloc(KVR_ESP_HEADROOM + packet->len + KVR_ESP_TAILROOM)))
		{
			return;
		}
		roomy.data = copy + KVR_ESP_HEADROOM;
		memcpy(roomy.data, packet->data, packet->len);
		KVR_COUNT(copies_out, 1);
		sealed = seal_in_place(sa, &roomy, &esp);
	}
	if (sealed == SEAL_DONE)
	{
		sa->update_usestats(sa, packet->len);
		KVR_COUNT(packets_out, 1);
		send_sealed(sa, esp);
	}
	free(copy);
}

/* ---- start and stop ---- */

static bool register_socket(plugin_t *plugin, plugin_feature_t *feature, bool reg, void *data)
{
	return socket_register(plugin, feature, reg, data);
}

static plugin_feature_t static_features[] = {
	PLUGIN_CALLBACK(register_socket, kvr_socket_create),
		PLUGIN_PROVIDE(CUSTOM, "socket"),
	PLUGIN_CALLBACK(kernel_ipsec_register, kvr_kernel_ipsec_create),
		PLUGIN_PROVIDE(CUSTOM, "kernel-ipsec"),
	PLUGIN_CALLBACK(kernel_net_register, kvr_kernel_net_create),
		PLUGIN_PROVIDE(CUSTOM, "kernel-net"),
};

static peer_cfg_t *build_config(const char *server, const char *gateway, const char *local, const char *username)
{
	ike_cfg_create_t ike = {
		.version = IKEV2,
		.local = (char *)local,
		.local_port = IKEV2_UDP_PORT,
		.remote = (char *)gateway,
		.remote_port = IKEV2_UDP_PORT,
		.no_certreq = FALSE,
		.force_encap = TRUE,
		.fragmentation = FRAGMENTATION_YES,
	};
	ike_cfg_t *ike_cfg = ike_cfg_create(&ike);
	proposal_t *proposal;

	if ((proposal = proposal_create_default_aead(PROTO_IKE)))
	{
		ike_cfg->add_proposal(ike_cfg, proposal);
	}
	if ((proposal = proposal_create_default(PROTO_IKE)))
	{
		ike_cfg->add_proposal(ike_cfg, proposal);
	}

	peer_cfg_create_t peer = {
		.cert_policy = CERT_NEVER_SEND,
		.unique = UNIQUE_REPLACE,
		.keyingtries = 1,
		.rekey_time = 36000,
		.reauth_time = 0,
		.jitter_time = 600,
		.over_time = 1800,
		.dpd = 30,
	};
	peer_cfg_t *peer_cfg = peer_cfg_create(PEER_NAME, ike_cfg, &peer);
	peer_cfg->add_virtual_ip(peer_cfg, host_create_any(AF_INET));

	auth_cfg_t *auth = auth_cfg_create();
	auth->add(auth, AUTH_RULE_AUTH_CLASS, AUTH_CLASS_EAP);
	auth->add(auth, AUTH_RULE_EAP_TYPE, EAP_MSCHAPV2);
	auth->add(auth, AUTH_RULE_EAP_IDENTITY, identification_create_from_string((char *)username));
	auth->add(auth, AUTH_RULE_IDENTITY, identification_create_from_string((char *)username));
	peer_cfg->add_auth_cfg(peer_cfg, auth, TRUE);

	auth = auth_cfg_create();
	auth->add(auth, AUTH_RULE_AUTH_CLASS, AUTH_CLASS_PUBKEY);
	auth->add(auth, AUTH_RULE_IDENTITY, identification_create_from_string((char *)server));
	peer_cfg->add_auth_cfg(peer_cfg, auth, FALSE);

	child_cfg_create_t child = {
		.mode = MODE_TUNNEL,
		.lifetime = {
			.time = {.life = 9000, .rekey = 7200, .jitter = 300},
		},
	};
	child_cfg_t *child_cfg = child_cfg_create(PEER_NAME, &child);
	if ((proposal = proposal_create_default_aead(PROTO_ESP)))
	{
		child_cfg->add_proposal(child_cfg, proposal);
	}
	if ((proposal = proposal_create_default(PROTO_ESP)))
	{
		child_cfg->add_proposal(child_cfg, proposal);
	}
	child_cfg->add_traffic_selector(child_cfg, TRUE, traffic_selector_create_dynamic(0, 0, 65535));
	child_cfg->add_traffic_selector(child_cfg, FALSE, traffic_selector_create_from_cidr("0.0.0.0/0", 0, 0, 65535));
	peer_cfg->add_child_cfg(peer_cfg, child_cfg);
	return peer_cfg;
}

/* Everything after the checks; false when the start must stop. */
static bool start_library(const char *server, const char *gateway, const char *local, const char *username,
						  const uint8_t *password, size_t password_len)
{
	if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, kvr_engine.socket_pair) != 0)
	{
		kvr_engine.socket_pair[0] = kvr_engine.socket_pair[1] = -1;
		return FALSE;
	}
	/* A connected pair queues what fits its send buffer (the datagram
	 * queue limit does not apply to it): room for an ESP burst. */
	int size = SOCKET_PAIR_BUFFER;
	if (setsockopt(kvr_engine.socket_pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
	{
		setsockopt(kvr_engine.socket_pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
	}

	dbg = dbg_silent;
	kvr_engine.library_ready = TRUE;
	if (!library_init("", "charon"))
	{
		return FALSE;
	}

	pthread_mutex_lock(&kvr_engine.local_host_lock);
	kvr_engine.local_host = host_create_from_string((char *)local, 0);
	pthread_mutex_unlock(&kvr_engine.local_host_lock);
	kvr_engine.gateway_host = host_create_from_string((char *)gateway, 0);

	lib->settings->set_int(lib->settings, "charon.threads", WORKER_THREADS);
	lib->settings->set_int(lib->settings, "charon.retransmit_tries", 3);
	lib->settings->set_double(lib->settings, "charon.retransmit_timeout", 2.0);
	lib->settings->set_bool(lib->settings, "charon.make_before_break", FALSE);

	kvr_engine_register_plugins();

	kvr_engine.ipsec_ready = TRUE;
	if (!libipsec_init())
	{
		return FALSE;
	}
	kvr_engine.charon_ready = TRUE;
	if (!libcharon_init())
	{
		return FALSE;
	}
	lib->plugins->add_static_features(lib->plugins, FEATURE_PLUGIN, static_features, countof(static_features),
									  TRUE, NULL, NULL);
	if (!charon->initialize(charon, KVR_ENGINE_PLUGINS))
	{
		return FALSE;
	}

	chunk_t secret;
	if (!kvr_chunk_copy(password, password_len, &secret))
	{
		return FALSE;
	}
	kvr_engine.credential_set = mem_cred_create();
	kvr_engine.credential_set->add_shared(kvr_engine.credential_set, shared_key_create(SHARED_EAP, secret),
		identification_create_from_string((char *)username), NULL);
	lib->credmgr->add_set(lib->credmgr, &kvr_engine.credential_set->set);

	charon->attributes->add_handler(charon->attributes, &attribute_handler);
	charon->bus->add_listener(charon->bus, &bus_listener);

	charon->receiver->add_esp_cb(charon->receiver, receive_esp, NULL);
	ipsec->processor->register_inbound(ipsec->processor, deliver_inbound, NULL);
	ipsec->processor->register_outbound(ipsec->processor, send_outbound, NULL);

	peer_cfg_t *peer_cfg = build_config(server, gateway, local, username);
	child_cfg_t *child_cfg = NULL;
	enumerator_t *children = peer_cfg->create_child_cfg_enumerator(peer_cfg);
	if (children->enumerate(children, &child_cfg))
	{
		child_cfg = child_cfg->get_ref(child_cfg);
	}
	children->destroy(children);

	charon->start(charon);
	kvr_engine.daemon_started = TRUE;

	ike_sa_t *ike_sa = charon->ike_sa_manager->checkout_by_config(charon->ike_sa_manager, peer_cfg);
	peer_cfg->destroy(peer_cfg);
	if (!ike_sa)
	{
		DESTROY_IF(child_cfg);
		return FALSE;
	}
	if (ike_sa->initiate(ike_sa, child_cfg, NULL) != SUCCESS)
	{
		charon->ike_sa_manager->checkin_and_destroy(charon->ike_sa_manager, ike_sa);
		return FALSE;
	}
	charon->ike_sa_manager->checkin(charon->ike_sa_manager, ike_sa);
	return TRUE;
}

/* Asynchronous signals stay with the caller's threads: the library's
 * threads, all created inside the start, inherit a mask that blocks them. */
static void block_async_signals(sigset_t *old)
{
	sigset_t set;

	sigfillset(&set);
	static const int synchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
	for (size_t i = 0; i < countof(synchronous); i++)
	{
		sigdelset(&set, synchronous[i]);
	}
	pthread_sigmask(SIG_BLOCK, &set, old);
}

kvr_start_result_t kvr_engine_start(const kvr_engine_hooks_t *hooks, const char *server, const char *gateway,
									const char *local, const char *username, const uint8_t *password,
									size_t password_len)
{
	if (!hooks || !hooks->context || !hooks->send_datagram || !hooks->receive_packet || !hooks->configured ||
		!hooks->failed || !hooks->evaluate_trust || !server || !server[0] || !username || !username[0] ||
		!password || password_len == 0 || !kvr_is_dotted_ipv4(gateway) || !kvr_is_dotted_ipv4(local))
	{
		return KVR_START_REFUSED;
	}
	/* Checking that no engine runs and claiming the slot is one step. */
	const void *idle = NULL;
	if (!atomic_compare_exchange_strong_explicit(&kvr_engine.owner, &idle, hooks->context, memory_order_acq_rel,
												 memory_order_acquire))
	{
		return KVR_START_REFUSED;
	}

	kvr_engine.hooks = *hooks;
	atomic_store_explicit(&kvr_engine.stopping, FALSE, memory_order_release);
	atomic_store_explicit(&kvr_engine.mobike_supported, FALSE, memory_order_release);
	atomic_store_explicit(&kvr_engine.address_update, -1, memory_order_release);
	atomic_store_explicit(&identity_refused, FALSE, memory_order_release);
	kvr_engine.server_name = strdup(server);
	if (!kvr_engine.server_name)
	{
		kvr_engine_stop(hooks->context);
		return KVR_START_FAILED;
	}

	sigset_t old;
	block_async_signals(&old);
	bool started = start_library(server, gateway, local, username, password, password_len);
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	if (!started)
	{
		kvr_engine_stop(hooks->context);
		return KVR_START_FAILED;
	}
	return KVR_START_ACCEPTED;
}

/* The daemon's shutdown first lets its idle workers go and then waits for
 * the sender to send what is queued (the DELETE of the IKE_SA). A stop right
 * after the start can come before a worker has picked up the sender's
 * job, which then never runs: wait (bounded) until every critical job of the
 * library (sender, receiver, scheduler, libipsec's processors) is running. */
static void wait_for_critical_jobs(void)
{
	for (int i = 0; i < 2000 && lib->processor->get_job_load(lib->processor, JOB_PRIO_CRITICAL) > 0; i++)
	{
		usleep(1000);
	}
}

void kvr_engine_stop(const void *context)
{
	if (!is_active(context))
	{
		return;
	}
	atomic_store_explicit(&kvr_engine.stopping, TRUE, memory_order_release);
	if (kvr_engine.daemon_started)
	{
		wait_for_critical_jobs();
		kvr_engine.daemon_started = FALSE;
	}
	if (kvr_engine.charon_ready)
	{
		libcharon_deinit();
		kvr_engine.charon_ready = FALSE;
	}
	if (kvr_engine.credential_set)
	{
		lib->credmgr->remove_set(lib->credmgr, &kvr_engine.credential_set->set);
		kvr_engine.credential_set->destroy(kvr_engine.credential_set);
		kvr_engine.credential_set = NULL;
	}
	if (kvr_engine.ipsec_ready)
	{
		libipsec_deinit();
		kvr_engine.ipsec_ready = FALSE;
	}
	pthread_mutex_lock(&kvr_engine.local_host_lock);
	DESTROY_IF(kvr_engine.local_host);
	kvr_engine.local_host = NULL;
	pthread_mutex_unlock(&kvr_engine.local_host_lock);
	DESTROY_IF(kvr_engine.gateway_host);
	kvr_engine.gateway_host = NULL;
	if (kvr_engine.library_ready)
	{
		library_deinit();
		kvr_engine.library_ready = FALSE;
	}
	for (int i = 0; i < 2; i++)
	{
		if (kvr_engine.socket_pair[i] >= 0)
		{
			close(kvr_engine.socket_pair[i]);
			kvr_engine.socket_pair[i] = -1;
		}
	}
	free(kvr_engine.server_name);
	kvr_engine.server_name = NULL;
	memset(&kvr_engine.hooks, 0, sizeof(kvr_engine.hooks));
	/* the slot is free for the next start only now */
	atomic_store_explicit(&kvr_engine.owner, NULL, memory_order_release);
}

bool kvr_engine_supports_mobike(const void *context)
{
	return is_active(context) && atomic_load_explicit(&kvr_engine.mobike_supported, memory_order_acquire);
}

/* ---- MOBIKE ---- */

static job_requeue_t migrate_job(void *data)
{
	linked_list_t *ids;
	enumerator_t *enumerator;
	ike_sa_t *ike_sa;
	ike_sa_id_t *id;

	if (is_stopping())
	{
		return JOB_REQUEUE_NONE;
	}
	ids = linked_list_create();
	enumerator = charon->ike_sa_manager->create_enumerator(charon->ike_sa_manager, TRUE);
	while (enumerator->enumerate(enumerator, &ike_sa))
	{
		if (ike_sa->get_state(ike_sa) == IKE_ESTABLISHED && ike_sa->supports_extension(ike_sa, EXT_MOBIKE))
		{
			id = ike_sa->get_id(ike_sa);
			ids->insert_last(ids, id->clone(id));
		}
	}
	enumerator->destroy(enumerator);

	while (ids->remove_first(ids, (void **)&id) == SUCCESS)
	{
		ike_sa = charon->ike_sa_manager->checkout(charon->ike_sa_manager, id);
		if (ike_sa)
		{
			ike_mobike_t *mobike = ike_mobike_create(ike_sa, TRUE);

			mobike->roam(mobike, TRUE);
			mobike->dpd(mobike);
			ike_sa->queue_task(ike_sa, &mobike->task);
			if (ike_sa->initiate(ike_sa, NULL, NULL) == DESTROY_ME)
			{
				charon->ike_sa_manager->checkin_and_destroy(charon->ike_sa_manager, ike_sa);
				fail_step(KVR_FAILURE_NEGOTIATION);
			}
			else
			{
				charon->ike_sa_manager->checkin(charon->ike_sa_manager, ike_sa);
			}
		}
		id->destroy(id);
	}
	ids->destroy(ids);
	return JOB_REQUEUE_NONE;
}

bool kvr_engine_migrate(const void *context, const char *local)
{
	if (!is_active(context) || is_stopping() ||
		!atomic_load_explicit(&kvr_engine.mobike_supported, memory_order_acquire) || !kvr_is_dotted_ipv4(local))
	{
		return FALSE;
	}
	host_t *host = host_create_from_string((char *)local, 0);
	if (!host)
	{
		return FALSE;
	}
	callback_job_t *job = callback_job_create(migrate_job, NULL, NULL, (callback_job_cancel_t)return_false);
	if (!job)
	{
		host->destroy(host);
		return FALSE;
	}
	pthread_mutex_lock(&kvr_engine.local_host_lock);
	DESTROY_IF(kvr_engine.local_host);
	kvr_engine.local_host = host;
	pthread_mutex_unlock(&kvr_engine.local_host_lock);
	lib->processor->queue_job(lib->processor, (job_t *)job);
	return TRUE;
}

/* ---- packets in and out ---- */

/* On port 4500 a datagram is ESP unless it starts with the four-byte
 * non-ESP marker of IKE; a single 0xff byte is a NAT keepalive. */
static bool is_esp(const uint8_t *data, size_t len)
{
	static const uint8_t marker[4] = {0, 0, 0, 0};

	return !(len == 1 && data[0] == 0xff) && (len < sizeof(marker) || memcmp(data, marker, sizeof(marker)) != 0);
}

/* An ESP packet from the gateway decrypted on the caller's thread, with the
 * same steps libipsec's inbound processor takes: its SA by SPI, which must be
 * inbound, ESP, the SA's use counted, and only tunnelled IP that a policy of
 * the SA covers is delivered. No hand-off to the processor's thread and back
 * per packet; a caller that cannot keep up leaves datagrams in the socket's
 * buffer, where the kernel drops what does not fit. The SA stays checked
 * out in `hold` for the next packets of the batch with the same SPI (all
 * of a batch share the local address the SA is looked up by). */
static void decrypt_inbound(esp_packet_t *esp, sa_hold_t *hold)
{
	uint32_t spi;

	if (!esp->parse_header(esp, &spi))
	{
		KVR_COUNT(dropped_in, 1);
		esp->destroy(esp);
		return;
	}
	if (!hold->sa || hold->spi != spi)
	{
		release_sa(hold);
		hold->sa = ipsec->sas->checkout_by_spi(ipsec->sas, spi, esp->get_destination(esp));
		hold->spi = spi;
	}
	ipsec_sa_t *sa = hold->sa;
	if (!sa || !sa->is_inbound(sa) || esp->decrypt(esp, sa->get_esp_context(sa)) != SUCCESS)
	{
		KVR_COUNT(dropped_in, 1);
		esp->destroy(esp);
		return;
	}
	ip_packet_t *payload = esp->get_payload(esp);
	sa->update_usestats(sa, payload->get_encoding(payload).len);
	uint32_t reqid = sa->get_reqid(sa);

	uint8_t next_header = esp->get_next_header(esp);
	if (next_header == IPPROTO_IPIP || next_header == IPPROTO_IPV6)
	{
		ipsec_policy_t *policy = ipsec->policies->find_by_packet(ipsec->policies, payload, TRUE, reqid);
		if (policy)
		{
			/* the datagram's copy into engine memory */
			KVR_COUNT(packets_in, 1);
			KVR_COUNT(copies_in, 1);
			deliver_inbound(NULL, esp->extract_payload(esp));
			policy->destroy(policy);
			esp->destroy(esp);
			return;
		}
	}
	KVR_COUNT(dropped_in, 1);
	esp->destroy(esp);
}

/* ESP from the gateway is decrypted at once, as the daemon's receiver would
 * pass it on: no trip through the socket pair and the receiver thread. */
static void receive_esp_directly(const uint8_t *data, size_t len, const struct in_addr *local, sa_hold_t *hold)
{
	chunk_t copy;

	if (!kvr_engine.ipsec_ready || !ipsec || !kvr_engine.gateway_host || !kvr_chunk_copy(data, len, &copy))
	{
		KVR_COUNT(dropped_in, 1);
		return;
	}
	host_t *src = kvr_engine.gateway_host->clone(kvr_engine.gateway_host);
	host_t *dst = host_create_from_chunk(AF_INET, chunk_create((u_char *)local, 4), 4500);
	if (!src || !dst)
	{
		KVR_COUNT(dropped_in, 1);
		DESTROY_IF(src);
		DESTROY_IF(dst);
		chunk_free(&copy);
		return;
	}
	src->set_port(src, 4500);
	packet_t *packet = packet_create_from_data(src, dst, copy);
	esp_packet_t *esp = packet ? esp_packet_create_from_packet(packet) : NULL;
	if (esp)
	{
		decrypt_inbound(esp, hold);
	}
	else
	{
		KVR_COUNT(dropped_in, 1);
	}
}

/* One datagram from the gateway: ESP is decrypted here (with the batch's
 * held SA), IKE goes to the library's receiver through the socket pair. */
static void receive_one(const uint8_t *data, size_t len, uint16_t port, const struct in_addr *addr, sa_hold_t *hold)
{
	if (is_stopping() || !data || len < 1 || len > 65535)
	{
		return;
	}
	if (port == 4500 && is_esp(data, len))
	{
		receive_esp_directly(data, len, addr, hold);
		return;
	}
	/* IKE may change the SAs: nothing stays checked out past ESP */
	release_sa(hold);
	uint8_t header[KVR_FRAME_HEADER] = {(uint8_t)(port >> 8), (uint8_t)port};
	memcpy(header + 2, addr, 4);
	struct iovec parts[] = {
		{.iov_base = header, .iov_len = sizeof(header)},
		{.iov_base = (void *)data, .iov_len = len},
	};
	struct msghdr msg = {.msg_iov = parts, .msg_iovlen = countof(parts)};
	if (sendmsg(kvr_engine.socket_pair[1], &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
		errno != EWOULDBLOCK && errno != ENOBUFS)
	{
		fail_step(KVR_FAILURE_NEGOTIATION);
	}
}

void kvr_engine_receive_datagrams(const void *context, const kvr_bytes_t *datagrams, size_t count, uint16_t port,
								  const char *local)
{
	struct in_addr addr;
	sa_hold_t hold = {};

	if (!is_active(context) || is_stopping() || !datagrams || (port != 500 && port != 4500) || !local ||
		inet_pton(AF_INET, local, &addr) != 1)
	{
		return;
	}
	for (size_t i = 0; i < count; i++)
	{
		receive_one(datagrams[i].data, datagrams[i].len, port, &addr, &hold);
	}
	release_sa(&hold);
}

/* ---- ESP opened where it lies ---- */

/* A tunnelled packet whose selector the quick read does not take (IPv6, TFC
 * padding after the IPv4 packet, a short transport header): libipsec parses
 * a copy to find its policy, and the packet is cut to the length that parse
 * keeps. Its length, 0 when it is not to be delivered. */
static size_t inbound_parsed_length(const uint8_t *data, size_t len, uint32_t reqid)
{
	chunk_t copy;
	size_t delivered = 0;

	if (!kvr_chunk_copy(data, len, &copy))
	{
		return 0;
	}
	ip_packet_t *packet = ip_packet_create(copy);
	if (packet)
	{
		ipsec_policy_t *policy = ipsec->policies->find_by_packet(ipsec->policies, packet, TRUE, reqid);
		if (policy)
		{
			delivered = packet->get_encoding(packet).len;
			policy->destroy(policy);
		}
		packet->destroy(packet);
	}
	return delivered;
}

/* Opens one ESP datagram where it lies, with the steps of libipsec's ESP
 * decryption and inbound processing: the SA by SPI and local address (which
 * must be inbound), lengths, the replay window checked before and moved
 * only after the ICV verified, the AEAD in place, the padding checked, and
 * only tunnelled IP that a policy of the SA covers is delivered. The
 * packet's length inside the datagram (it starts after the ESP header and
 * IV), 0 when it is dropped. */
static size_t open_in_place(uint8_t *data, size_t len, host_t *local, sa_hold_t *hold, policy_memo_t *memo,
							size_t *offset)
{
	uint32_t spi, seq;

	if (len < 8)
	{
		return 0;
	}
	memcpy(&spi, data, 4); /* network order, as the SAs keep it */
	seq = untoh32(data + 4);
	if (!hold->sa || hold->spi != spi)
	{
		release_sa(hold);
		hold->sa = ipsec->sas->checkout_by_spi(ipsec->sas, spi, local);
		hold->spi = spi;
	}
	ipsec_sa_t *sa = hold->sa;
	if (!sa || !sa->is_inbound(sa))
	{
		return 0;
	}
	esp_context_t *context = sa->get_esp_context(sa);
	aead_t *aead = context->get_aead(context);
	size_t iv_len = aead->get_iv_size(aead), icv_len = aead->get_icv_size(aead), plain_len;
	if (!kvr_esp_fits(len, iv_len, icv_len, aead->get_block_size(aead), &plain_len))
	{
		return 0;
	}
	if (!context->verify_seqno(context, seq))
	{
		return 0;
	}
	uint8_t *plain = data + 8 + iv_len;
	if (!aead->decrypt(aead, chunk_create(plain, plain_len + icv_len), chunk_create(data, 8),
					   chunk_create(data + 8, iv_len), NULL))
	{
		return 0;
	}
	context->set_authenticated_seqno(context, seq);
	size_t packet_len;
	uint8_t next_header;
	if (!kvr_esp_payload(plain, plain_len, &packet_len, &next_header))
	{
		return 0;
	}
	if (packet_len < 1 || (next_header != IPPROTO_IPIP && next_header != IPPROTO_IPV6))
	{
		return 0;
	}
	uint32_t reqid = sa->get_reqid(sa);
	selector_t selector;
	size_t delivered;
	if (selector_of(plain, packet_len, &selector))
	{
		delivered = policy_lookup(plain, packet_len, &selector, memo, TRUE, &reqid) ? packet_len : 0;
	}
	else
	{
		delivered = inbound_parsed_length(plain, packet_len, reqid);
	}
	if (delivered)
	{
		sa->update_usestats(sa, delivered);
		*offset = 8 + iv_len;
	}
	return delivered;
}

void kvr_engine_open_datagrams(const void *context, kvr_packet_buffer_t *datagrams, size_t count, uint16_t port,
							   const char *local)
{
	struct in_addr addr;
	sa_hold_t hold = {};
	policy_memo_t memo = {};
	host_t *local_host = NULL;

	if (!datagrams)
	{
		return;
	}
	if (!is_active(context) || is_stopping() || (port != 500 && port != 4500) || !local ||
		inet_pton(AF_INET, local, &addr) != 1)
	{
		for (size_t i = 0; i < count; i++)
		{
			datagrams[i].len = 0;
		}
		return;
	}
	for (size_t i = 0; i < count; i++)
	{
		kvr_packet_buffer_t *datagram = &datagrams[i];
		size_t len = datagram->len, offset = 0;

		datagram->len = 0;
		if (is_stopping() || !datagram->data || len < 1 || len > 65535)
		{
			continue;
		}
		if (port != 4500 || !is_esp(datagram->data, len))
		{
			receive_one(datagram->data, len, port, &addr, &hold);
			continue;
		}
		if (!kvr_engine.ipsec_ready || !ipsec || !kvr_engine.gateway_host)
		{
			KVR_COUNT(dropped_in, 1);
			continue;
		}
		if (!local_host && !(local_host = host_create_from_chunk(AF_INET, chunk_create((u_char *)&addr, 4), 4500)))
		{
			KVR_COUNT(dropped_in, 1);
			continue;
		}
		size_t opened = open_in_place(datagram->data, len, local_host, &hold, &memo, &offset);
		if (!opened)
		{
			KVR_COUNT(dropped_in, 1);
			continue;
		}
		KVR_COUNT(packets_in, 1);
		datagram->data += offset;
		datagram->len = opened;
	}
	release_sa(&hold);
	DESTROY_IF(local_host);
}

void kvr_engine_receive_datagram(const void *context, const uint8_t *data, size_t len, uint16_t port,
								 const char *local)
{
	const kvr_bytes_t datagram = {.data = data, .len = len};

	kvr_engine_receive_datagrams(context, &datagram, 1, port, local);
}

void kvr_engine_seal_packets(const void *context, kvr_packet_buffer_t *packets, size_t count)
{
	sa_hold_t hold = {};
	policy_memo_t memo = {};

	if (!is_active(context) || !packets)
	{
		return;
	}
	for (size_t i = 0; i < count && !is_stopping(); i++)
	{
		write_one(&packets[i], &hold, &memo);
	}
	release_sa(&hold);
}

void kvr_engine_write_packets(const void *context, const kvr_bytes_t *packets, size_t count)
{
	sa_hold_t hold = {};
	policy_memo_t memo = {};

	if (!is_active(context) || !packets)
	{
		return;
	}
	for (size_t i = 0; i < count && !is_stopping(); i++)
	{
		/* without room: sealed in a copy, the caller's bytes left alone */
		kvr_packet_buffer_t packet = {.data = (uint8_t *)packets[i].data, .len = packets[i].len};

		if (packets[i].data && packets[i].len >= 20)
		{
			write_one(&packet, &hold, &memo);
		}
	}
	release_sa(&hold);
}

void kvr_engine_write_packet(const void *context, const uint8_t *data, size_t len)
{
	const kvr_bytes_t packet = {.data = data, .len = len};

	kvr_engine_write_packets(context, &packet, 1);
}
