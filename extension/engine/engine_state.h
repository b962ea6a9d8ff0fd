/* Process-wide state of the running engine, shared by the bridge and its
 * socket, kernel-net and kernel-ipsec pieces. Internal to extension/engine
 * (and its tests): it includes strongSwan's headers, which are C only. */
#ifndef KVR_ENGINE_STATE_H
#define KVR_ENGINE_STATE_H

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>

#include <library.h>
#include <credentials/sets/mem_cred.h>
#include <kernel/kernel_ipsec.h>
#include <kernel/kernel_net.h>
#include <network/socket.h>

#include "extension/engine/engine_core.h"

/* The interface name the kernel-net piece reports for every address. */
#define KVR_INTERFACE_NAME "packet-tunnel"

/* Frame on the socket pair: gateway port (2, big-endian), local IPv4
 * address (4, network order), then the UDP payload (1 to 65535 bytes). */
#define KVR_FRAME_HEADER 6
#define KVR_FRAME_MAX (KVR_FRAME_HEADER + 65535)

/* Allocates and initialises an object as strongSwan's INIT() does, but
 * leaves it NULL (and untouched) when memory runs out. */
#define KVR_NEW(this, ...) ({ (this) = malloc(sizeof(*(this))); \
	if (this) { *(this) = (typeof(*(this))){ __VA_ARGS__ }; } (this); })

/* A copy of len bytes in library-owned memory; false when memory runs out. */
static inline bool kvr_chunk_copy(const void *data, size_t len, chunk_t *out)
{
	u_char *copy = malloc(len ? len : 1);

	if (!copy)
	{
		return false;
	}
	memcpy(copy, data, len);
	*out = chunk_create(copy, len);
	return true;
}

typedef struct {
	/* the context of the running engine, NULL when idle: claimed and
	 * released atomically, so that one start at a time wins */
	_Atomic(const void *) owner;
	/* hooks of the running engine; set by the start that claimed owner */
	kvr_engine_hooks_t hooks;
	/* gateway host name for the certificate evaluation */
	char *server_name;
	atomic_bool stopping;
	atomic_bool mobike_supported;
	bool library_ready;
	bool ipsec_ready;
	bool charon_ready;
	/* the daemon's threads were started */
	bool daemon_started;
	/* local address (port 0); read and replaced under local_host_lock */
	host_t *local_host;
	pthread_mutex_t local_host_lock;
	/* gateway address (port 0); written only by start and stop */
	host_t *gateway_host;
	mem_cred_t *credential_set;
	/* [0] read by the socket piece, [1] written by receive_datagram */
	int socket_pair[2];
	/* message ID of the MOBIKE address update in flight, or -1 */
	atomic_llong address_update;
	/* counts every change of libipsec's policies (after the change), so
	 * that a lookup remembered for a batch of packets is used only while
	 * no policy changed */
	atomic_ullong policy_generation;
} kvr_engine_state_t;

extern kvr_engine_state_t kvr_engine;

/* The three pieces the library gets as static plugin features. */
socket_t *kvr_socket_create(void);
kernel_net_t *kvr_kernel_net_create(void);
kernel_ipsec_t *kvr_kernel_ipsec_create(void);

#endif
