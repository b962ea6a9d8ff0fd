/* The C side of the IKE engine: the only code that talks to strongSwan.
 *
 * One engine runs in the process at a time; it is identified by the context
 * pointer of its hooks. Every function but kvr_engine_start() does nothing
 * (or answers false) unless the given context is the running engine's.
 * The hooks run on the library's threads and must not call back into the
 * engine's functions. */
#ifndef KVR_ENGINE_CORE_H
#define KVR_ENGINE_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most certificates the gateway may send in one message. */
#define KVR_ENGINE_MAX_CHAIN 8

typedef struct {
	const uint8_t *data;
	size_t len;
} kvr_bytes_t;

/* What the trust hook decided about the certificates of one message. */
typedef enum {
	KVR_TRUST_NO_CERTIFICATE, /* none of them could be read: nothing to do */
	KVR_TRUST_TOO_MANY,       /* more than KVR_ENGINE_MAX_CHAIN: not trusted, not reported */
	KVR_TRUST_FAILED,         /* not trusted for the server name: report a failure */
	KVR_TRUST_PASSED,         /* trusted: the leaf becomes the gateway's trusted certificate */
} kvr_trust_result_t;

/* Why the engine failed (the C++ side's EngineFailure has the same numbers). */
typedef enum {
	KVR_FAILURE_NEGOTIATION = 0,    /* anything else */
	KVR_FAILURE_AUTHENTICATION = 1, /* the gateway refused the user (AUTHENTICATION_FAILED, EAP failure) */
	KVR_FAILURE_CERTIFICATE = 2,    /* the gateway's certificate or identity was refused */
	KVR_FAILURE_UNANSWERED = 3,     /* the gateway did not answer (retransmissions or DPD gave up) */
} kvr_failure_t;

typedef struct {
	void *context;
	/* A datagram for the gateway's port (500 or 4500): the UDP payload. */
	void (*send_datagram)(void *context, const uint8_t *data, size_t len, uint16_t port);
	/* One decrypted packet from the gateway. */
	void (*receive_packet)(void *context, const uint8_t *data, size_t len);
	/* The tunnel is up: dotted virtual address and dotted DNS servers. */
	void (*configured)(void *context, const char *address, const char *const *dns, size_t dns_count);
	/* The negotiation or the connection failed, and why. */
	void (*failed)(void *context, kvr_failure_t failure);
	/* Evaluates the DER certificates of one message, in the order received,
	 * for the TLS-server host name `host`. Certificates it cannot read are
	 * skipped; on KVR_TRUST_PASSED *leaf is the index of the first one it
	 * could read. */
	kvr_trust_result_t (*evaluate_trust)(void *context, const kvr_bytes_t *chain, size_t count,
	                                     const char *host, size_t *leaf);
	/* Optional: what is sent now travels on the SAs the gateway uses at the
	 * new local address: it answered a MOBIKE address update, or a CHILD_SA
	 * was deleted (a gateway that cannot move SAs replaces them after the
	 * update). */
	void (*moved)(void *context);
} kvr_engine_hooks_t;

typedef enum {
	KVR_START_ACCEPTED, /* the IKE_SA initiation is queued */
	KVR_START_REFUSED,  /* the checks refused it; nothing changed */
	KVR_START_FAILED,   /* set-up failed after the checks; already stopped */
} kvr_start_result_t;

/* Starts the engine. The check that no engine runs and the claim of the
 * engine slot are one atomic step: of two starts racing on two threads,
 * at most one is accepted. `server`, `gateway`, `local` and `username` are
 * NUL-terminated; the password is `password_len` bytes of UTF-8, copied
 * once into the library's credential set. Refused when an engine runs, a
 * hook is missing, an address is not dotted IPv4, or a text is empty.
 * Length limits on the user name and password are the caller's. */
kvr_start_result_t kvr_engine_start(const kvr_engine_hooks_t *hooks, const char *server, const char *gateway,
                                    const char *local, const char *username, const uint8_t *password,
                                    size_t password_len);

/* Whether the established IKE_SA negotiated MOBIKE. */
bool kvr_engine_supports_mobike(const void *context);

/* Replaces the local address and queues a MOBIKE address update. */
bool kvr_engine_migrate(const void *context, const char *local);

/* Hands one datagram from the gateway's `port` on `local` to the library
 * without blocking. */
void kvr_engine_receive_datagram(const void *context, const uint8_t *data, size_t len, uint16_t port,
                                 const char *local);

/* The same for several datagrams from the gateway's `port` on `local`, in
 * order; the ESP among them share one check-out of their SA. */
void kvr_engine_receive_datagrams(const void *context, const kvr_bytes_t *datagrams, size_t count, uint16_t port,
								  const char *local);

/* Encrypts and sends one IPv4 packet. */
void kvr_engine_write_packet(const void *context, const uint8_t *data, size_t len);

/* The same for several packets, in order; consecutive packets for the same
 * SA share one check-out of it. */
void kvr_engine_write_packets(const void *context, const kvr_bytes_t *packets, size_t count);

/* Room around a packet that is enough to seal it into ESP where it lies:
 * the ESP header and IV before it; padding, trailer and ICV after it. */
#define KVR_ESP_HEADROOM 32
#define KVR_ESP_TAILROOM 64

/* An IPv4 packet in writable memory with room around it. */
typedef struct {
	uint8_t *data;
	size_t len;
	size_t headroom; /* writable bytes before data */
	size_t tailroom; /* writable bytes after data + len */
} kvr_packet_buffer_t;

/* Encrypts and sends several IPv4 packets in order, as
 * kvr_engine_write_packets does; each is sealed into ESP where it lies
 * (its bytes and room overwritten, the datagram handed to the send hook
 * lying within them) when its room suffices, else in a copy. */
void kvr_engine_seal_packets(const void *context, kvr_packet_buffer_t *packets, size_t count);

/* Opens the ESP among `count` datagrams from the gateway's `port` on
 * `local` where they lie, in order, as kvr_engine_receive_datagrams takes
 * them (the ESP of one SA shares one check-out of it, a flow's policy is
 * looked up once per batch); other datagrams (IKE) go to the library. On
 * return each buffer's data and len are the IP packet opened from it,
 * inside the datagram's bytes (which the opening overwrote), or len is 0:
 * the datagram carried nothing to deliver. The receive hook is not called
 * for them. Headroom and tailroom are not used. */
void kvr_engine_open_datagrams(const void *context, kvr_packet_buffer_t *datagrams, size_t count, uint16_t port,
							   const char *local);

/* Stops the library and waits for its threads. */
void kvr_engine_stop(const void *context);

/* True when `text` is a dotted IPv4 address. */
bool kvr_is_dotted_ipv4(const char *text);

/* What the data path has done since the process started, for benchmarks:
 * ESP packets sealed for the gateway and opened from it, and the copies of
 * their bytes made in user space on the way (the engine's, libipsec's and
 * the tunnel provider's; the crypto's own output is not counted). Counted
 * with relaxed atomic additions, always. */
typedef struct {
	uint64_t packets_out;
	uint64_t packets_in;
	uint64_t copies_out;
	uint64_t copies_in;
	/* ESP from the gateway that was not delivered: unparsable, no inbound
	 * SA for its SPI, failed integrity or decryption (a sequence number
	 * already seen or left behind by the replay window among them), or no
	 * policy of the SA covering what it carried, or no IP packet in it */
	uint64_t dropped_in;
} kvr_data_path_counters_t;

extern kvr_data_path_counters_t kvr_data_path;

#define KVR_COUNT(field, n) ((void)__atomic_fetch_add(&kvr_data_path.field, (uint64_t)(n), __ATOMIC_RELAXED))

/* A snapshot of the counters. */
void kvr_data_path_read(kvr_data_path_counters_t *out);

#ifdef __cplusplus
}
#endif

#endif
