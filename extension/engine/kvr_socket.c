/* The library's socket: datagrams from the gateway arrive as frames on the
 * engine's socket pair; datagrams for the gateway go to the send hook. */
#include <errno.h>
#include <sys/socket.h>

#include <threading/thread.h>

#include "extension/engine/engine_state.h"

/* Only the gateway's IKE and NAT-T ports are accepted for sending. */
#define IKE_PORT 500
#define NATT_PORT 4500

typedef struct {
	socket_t public;
} kvr_socket_t;

METHOD(socket_t, receive, status_t, kvr_socket_t *this, packet_t **packet)
{
	/* Each recv takes one whole frame. A frame carries the port in two big-endian bytes at offsets
	   0 and 1, the local IPv4 address in bytes 2 to 5, and the datagram after KVR_FRAME_HEADER. */
	uint8_t buffer[KVR_FRAME_MAX];
	ssize_t got;

	do
	{
		/* Cancellation is allowed only while blocked in recv, so stopping can cancel the receiver
		   thread there and nowhere else. */
		bool old = thread_cancelability(TRUE);
		got = recv(kvr_engine.socket_pair[0], buffer, sizeof(buffer), 0);
		thread_cancelability(old);
	}
	while (got < 0 && errno == EINTR);

	/* An error, a frame with no payload, or a stop in progress ends the read without a packet. */
	if (got < KVR_FRAME_HEADER + 1 || atomic_load_explicit(&kvr_engine.stopping, memory_order_acquire))
	{
		return NOT_SUPPORTED;
	}
	/* Example: bytes 0x11 0x94 give port 4500. */
	uint16_t port = (uint16_t)(buffer[0] << 8 | buffer[1]);
	chunk_t data;
	if (!kvr_chunk_copy(buffer + KVR_FRAME_HEADER, (size_t)got - KVR_FRAME_HEADER, &data))
	{	/* out of memory: this datagram is lost, the receiver tries again */
		return FAILED;
	}
	/* The source is always the gateway's address with the frame's port; the destination is the
	   frame's local address with that same port. */
	host_t *src = kvr_engine.gateway_host->clone(kvr_engine.gateway_host);
	host_t *dst = host_create_from_chunk(AF_INET, chunk_create(buffer + 2, 4), port);
	if (!src || !dst)
	{
		DESTROY_IF(src);
		DESTROY_IF(dst);
		chunk_free(&data);
		return FAILED;
	}
	src->set_port(src, port);
	*packet = packet_create_from_data(src, dst, data);
	return SUCCESS;
}

METHOD(socket_t, send_, status_t, kvr_socket_t *this, packet_t *packet)
{
	host_t *dst = packet->get_destination(packet);
	uint16_t port = dst->get_port(dst);

	/* Only datagrams to the gateway's own IP on port 500 or 4500 are sent; anything else fails. */
	if ((port != IKE_PORT && port != NATT_PORT) || !kvr_engine.gateway_host ||
		!dst->ip_equals(dst, kvr_engine.gateway_host))
	{
		return FAILED;
	}
	chunk_t data = packet->get_data(packet);
	/* With no hook set, the datagram is discarded but still reported as sent. */
	if (kvr_engine.hooks.send_datagram)
	{
		kvr_engine.hooks.send_datagram(kvr_engine.hooks.context, data.ptr, data.len, port);
	}
	return SUCCESS;
}

METHOD(socket_t, get_port, uint16_t, kvr_socket_t *this, bool nat_t)
{
	return nat_t ? NATT_PORT : IKE_PORT;
}

METHOD(socket_t, supported_families, socket_family_t, kvr_socket_t *this)
{
	return SOCKET_FAMILY_IPV4;
}

METHOD(socket_t, destroy, void, kvr_socket_t *this)
{
	free(this);
}

socket_t *kvr_socket_create(void)
{
	kvr_socket_t *this;

	KVR_NEW(this,
		.public = {
			.receive = _receive,
			.send = _send_,
			.get_port = _get_port,
			.supported_families = _supported_families,
			.destroy = _destroy,
		},
	);
	return this ? &this->public : NULL;
}
