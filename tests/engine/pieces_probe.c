/*
 * Sets up the engine's process-wide state by hand and wraps its socket, kernel-net and
 * kernel-ipsec pieces in C calls that take and return plain text, bytes and strongSwan status
 * codes. kvr_probe_setup initialises the strongSwan library (and, when asked, the openssl plugin
 * and libipsec), opens the socket pair, points the hooks at record_send under kvr_probe_context,
 * makes that context the owner and sets the gateway and local hosts; kvr_probe_teardown undoes
 * this and belongs after a successful setup. Each probe creates a fresh piece, makes one call and
 * destroys the piece and the hosts it created, so probes share only kvr_engine and the record of
 * the last datagram sent.
 */
#include "tests/engine/pieces_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ipsec.h>
#include <library.h>

#include "extension/engine/engine_state.h"

/* The address of this constant, not its value, identifies the running engine: setup stores it both
   as the hooks' context and as the owner, so a datagram delivered under any other pointer is
   treated as coming from another engine. */
const int kvr_probe_context = 1;
plugin_t *openssl_plugin_create(void);
/* Remembered so that teardown deinitialises libipsec only when setup initialised it. */
static bool probe_ipsec;

static void noop_send(void *c, const uint8_t *d, size_t l, uint16_t p) {}
/* Record of the latest datagram the socket piece passed to the send_datagram hook: its first bytes
   (at most 64), the recorded length and the port. */
static uint8_t last_sent[64];
static size_t last_sent_len;
static uint16_t last_sent_port;

static void record_send(void *c, const uint8_t *d, size_t l, uint16_t p)
{
	/* The copy is capped at the buffer: a 100-byte datagram records 64 bytes and a length of 64. */
	last_sent_len = l < sizeof(last_sent) ? l : sizeof(last_sent);
	memcpy(last_sent, d, last_sent_len);
	last_sent_port = p;
}

bool kvr_probe_setup(const char *gateway, const char *local, bool with_ipsec)
{
	(void)noop_send;
	if (!library_init("", "kvr-probe"))
	{
		library_deinit();
		return false;
	}
	probe_ipsec = with_ipsec;
	/* libipsec needs the ciphers of the SAs it is given */
	plugin_constructor_register("openssl", openssl_plugin_create);
	/* Short-circuit order: without with_ipsec neither the plugin nor libipsec is touched, and the
	   plugin must be loaded before libipsec_init so the SAs' ciphers exist. */
	if (with_ipsec && (!lib->plugins->load(lib->plugins, "openssl") || !libipsec_init()))
	{
		libipsec_deinit();
		library_deinit();
		return false;
	}
	/* SOCK_SEQPACKET keeps message boundaries, so each recv in kvr_probe_read_frame returns
	   exactly one frame. */
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, kvr_engine.socket_pair) != 0)
	{
		return false;
	}
	kvr_engine.hooks.context = (void *)&kvr_probe_context;
	kvr_engine.hooks.send_datagram = record_send;
	/* Owner and hooks context both hold &kvr_probe_context, which is what makes probe-delivered
	   datagrams count as the running engine's. */
	atomic_store(&kvr_engine.owner, (const void *)&kvr_probe_context);
	kvr_engine.gateway_host = host_create_from_string((char *)gateway, 0);
	kvr_probe_set_local(local);
	/* Reset explicitly so every setup starts not stopping, even after an earlier test set it. */
	atomic_store(&kvr_engine.stopping, false);
	return true;
}

void kvr_probe_teardown(void)
{
	/* Goes through kvr_probe_set_local so the local host is released under its lock. */
	kvr_probe_set_local(NULL);
	DESTROY_IF(kvr_engine.gateway_host);
	kvr_engine.gateway_host = NULL;
	for (int i = 0; i < 2; i++)
	{
		close(kvr_engine.socket_pair[i]);
		kvr_engine.socket_pair[i] = -1;
	}
	/* Zeroing the hooks leaves send_datagram NULL once the probe state is gone. */
	memset(&kvr_engine.hooks, 0, sizeof(kvr_engine.hooks));
	atomic_store(&kvr_engine.owner, NULL);
	if (probe_ipsec)
	{
		libipsec_deinit();
	}
	library_deinit();
}

void kvr_probe_set_stopping(bool stopping)
{
	atomic_store(&kvr_engine.stopping, stopping);
}

/* Takes the same lock as the engine's readers of local_host; the old host is destroyed before the
   new one is set, and NULL leaves no local host at all. */
void kvr_probe_set_local(const char *local)
{
	pthread_mutex_lock(&kvr_engine.local_host_lock);
	DESTROY_IF(kvr_engine.local_host);
	kvr_engine.local_host = local ? host_create_from_string((char *)local, 0) : NULL;
	pthread_mutex_unlock(&kvr_engine.local_host_lock);
}

long kvr_probe_read_frame(uint8_t *buffer, size_t size)
{
	/* MSG_DONTWAIT makes an empty socket pair return -1 at once instead of blocking; any recv
	   error maps to -1 too. */
	ssize_t got = recv(kvr_engine.socket_pair[0], buffer, size, MSG_DONTWAIT);
	return got < 0 ? -1 : (long)got;
}

/* "a.b.c.d" or, with the port, "a.b.c.d[port]". */
static int host_format(host_t *host, char *out, size_t size, bool with_port)
{
	/* Sized for IPv6 text so either address family fits. */
	char address[INET6_ADDRSTRLEN] = "";
	chunk_t bytes = host->get_address(host);

	inet_ntop(host->get_family(host), bytes.ptr, address, sizeof(address));
	if (with_port)
	{
		/* Returns snprintf's count, which is the length it wanted to write and can exceed size. */
		return snprintf(out, size, "%s[%u]", address, host->get_port(host));
	}
	return snprintf(out, size, "%s", address);
}

/* Always appends the port, giving text such as "a.b.c.d[4500]". */
static void host_text(host_t *host, char *out, size_t size)
{
	host_format(host, out, size, TRUE);
}

int kvr_probe_socket_receive(char *source, char *destination, size_t text_size, uint8_t *data, size_t *len)
{
	socket_t *socket = kvr_socket_create();
	packet_t *packet = NULL;
	status_t status = socket->receive(socket, &packet);

	if (status == SUCCESS)
	{
		chunk_t bytes = packet->get_data(packet);

		host_text(packet->get_source(packet), source, text_size);
		host_text(packet->get_destination(packet), destination, text_size);
		*len = bytes.len < *len ? bytes.len : *len;
		memcpy(data, bytes.ptr, *len);
		/* Only a successful receive yields a packet to destroy; otherwise packet stays NULL. */
		packet->destroy(packet);
	}
	socket->destroy(socket);
	return status;
}

int kvr_probe_socket_send(const char *dest, uint16_t port, const uint8_t *data, size_t len)
{
	socket_t *socket = kvr_socket_create();
	/* Both hosts carry the requested port; the source address is fixed. */
	host_t *src = host_create_from_string("198.51.100.2", port);
	host_t *dst = host_create_from_string((char *)dest, port);
	/* The data is cloned because the packet owns its chunk and frees it when destroyed. */
	packet_t *packet = packet_create_from_data(src, dst, chunk_clone(chunk_create((u_char *)data, len)));
	/* Cleared so that a send that never reaches the hook leaves length 0, and a non-empty datagram
	   then fails the comparison below. */
	last_sent_len = 0;
	status_t status = socket->send(socket, packet);
	/* A SUCCESS from the piece counts only if the hook saw the same length, port and bytes;
	   otherwise INVALID_STATE is returned. */
	if (status == SUCCESS && (last_sent_len != len || last_sent_port != port || memcmp(last_sent, data, len) != 0))
	{
		status = INVALID_STATE; /* handed on, but not as given */
	}
	packet->destroy(packet);
	socket->destroy(socket);
	return status;
}

uint16_t kvr_probe_socket_port(bool nat_t)
{
	socket_t *socket = kvr_socket_create();
	uint16_t port = socket->get_port(socket, nat_t);
	socket->destroy(socket);
	return port;
}

/* Exposes strongSwan's status values so the C++ tests can compare against them without its
   headers. */
int kvr_probe_status_success(void) { return SUCCESS; }
int kvr_probe_status_failed(void) { return FAILED; }
int kvr_probe_status_not_supported(void) { return NOT_SUPPORTED; }

void kvr_probe_net_source(const char *dest, char *out, size_t size)
{
	kernel_net_t *net = kvr_kernel_net_create();
	host_t *host = host_create_from_string((char *)dest, 0);
	host_t *source = net->get_source_addr(net, host, NULL);

	/* Cleared first so that no source address yields an empty string. */
	out[0] = '\0';
	if (source)
	{
		host_format(source, out, size, FALSE);
		source->destroy(source);
	}
	host->destroy(host);
	net->destroy(net);
}

bool kvr_probe_net_interface(const char *host_text_in, char *name, size_t size)
{
	kernel_net_t *net = kvr_kernel_net_create();
	host_t *host = host_create_from_string((char *)host_text_in, 0);
	char *found = NULL;
	bool ok = net->get_interface(net, host, &found);

	/* found is copied whether or not ok is true, then freed, since get_interface hands back an
	   allocated name. */
	snprintf(name, size, "%s", found ? found : "");
	free(found);
	host->destroy(host);
	net->destroy(net);
	return ok;
}

void kvr_probe_net_addresses(char *out, size_t size)
{
	kernel_net_t *net = kvr_kernel_net_create();
	/* Asks for virtual addresses only. */
	enumerator_t *enumerator = net->create_address_enumerator(net, ADDR_TYPE_VIRTUAL);
	host_t *host;
	size_t used = 0;

	out[0] = '\0';
	while (enumerator->enumerate(enumerator, &host))
	{
		/* A comma goes before every address but the first, so two addresses read "a,b". */
		used += snprintf(out + used, size - used, "%s", used ? "," : "");
		used += host_format(host, out + used, size - used, FALSE);
	}
	enumerator->destroy(enumerator);
	net->destroy(net);
}

int kvr_probe_net_add_route(void)
{
	kernel_net_t *net = kvr_kernel_net_create();
	/* A fixed IPv4 /8 prefix with no gateway or source and the interface name "x"; only the status
	   is reported. */
	status_t status = net->add_route(net, chunk_from_chars(10, 0, 0, 0), 8, NULL, NULL, "x", FALSE);
	net->destroy(net);
	return status;
}

unsigned kvr_probe_ipsec_features(void)
{
	kernel_ipsec_t *kernel = kvr_kernel_ipsec_create();
	unsigned features = kernel->get_features(kernel);
	kernel->destroy(kernel);
	return features;
}

int kvr_probe_ipsec_add_sa(bool encap)
{
	kernel_ipsec_t *kernel = kvr_kernel_ipsec_create();
	/* Both ends use port 4500. */
	host_t *src = host_create_from_string("198.51.100.1", 4500), *dst = host_create_from_string("198.51.100.2", 4500);
	lifetime_cfg_t lifetime = {};
	/* The SPI is given in network byte order. */
	kernel_ipsec_sa_id_t id = {.src = src, .dst = dst, .spi = htonl(0xc0000001), .proto = IPPROTO_ESP};
	/* AES-CBC with a 16-byte key and HMAC-SHA2-256-128 with a 32-byte key, tunnel mode, inbound;
	   encap is the only input that varies. */
	kernel_ipsec_add_sa_t sa = {
		.reqid = 1,
		.mode = MODE_TUNNEL,
		.lifetime = &lifetime,
		.enc_alg = ENCR_AES_CBC,
		.enc_key = chunk_from_chars(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
		.int_alg = AUTH_HMAC_SHA2_256_128,
		.int_key = chunk_from_chars(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
									22, 23, 24, 25, 26, 27, 28, 29, 30, 31),
		.encap = encap,
		.inbound = TRUE,
	};
	status_t status = kernel->add_sa(kernel, &id, &sa);
	/* A successful add is deleted again so no SA remains for later probes. */
	if (status == SUCCESS)
	{
		kernel_ipsec_del_sa_t del = {};
		kernel->del_sa(kernel, &id, &del);
	}
	src->destroy(src);
	dst->destroy(dst);
	kernel->destroy(kernel);
	return status;
}

int kvr_probe_ipsec_update_sa(bool new_encap)
{
	kernel_ipsec_t *kernel = kvr_kernel_ipsec_create();
	host_t *src = host_create_from_string("198.51.100.1", 4500), *dst = host_create_from_string("198.51.100.2", 4500);
	host_t *new_dst = host_create_from_string("198.51.100.3", 4500);
	/* This SPI differs from the one kvr_probe_ipsec_add_sa uses, so the update targets an SA that
	   was never added. */
	kernel_ipsec_sa_id_t id = {.src = src, .dst = dst, .spi = htonl(0xc0000002), .proto = IPPROTO_ESP};
	/* Moves the destination to a third address with encapsulation currently on; new_encap is the
	   input under test. */
	kernel_ipsec_update_sa_t update = {.new_src = src, .new_dst = new_dst, .encap = TRUE, .new_encap = new_encap};
	status_t status = kernel->update_sa(kernel, &id, &update);
	src->destroy(src);
	dst->destroy(dst);
	new_dst->destroy(new_dst);
	kernel->destroy(kernel);
	return status;
}
