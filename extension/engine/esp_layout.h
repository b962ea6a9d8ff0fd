/* The parts of an ESP packet that are read before and after its AEAD:
 * plain C without the library, so that they can be fuzzed alone. */
#ifndef KVR_ESP_LAYOUT_H
#define KVR_ESP_LAYOUT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Whether an ESP packet of `len` bytes has room for its header (SPI and
 * sequence number), an IV of `iv_len`, an ICV of `icv_len` and a whole
 * number of cipher blocks between them; *cipher_len is the length of
 * what lies between IV and ICV. */
static inline bool kvr_esp_fits(size_t len, size_t iv_len, size_t icv_len, size_t block, size_t *cipher_len)
{
	if (len < 8 || len - 8 < iv_len || len - 8 - iv_len < icv_len)
	{
		return false;
	}
	*cipher_len = len - 8 - iv_len - icv_len;
	return block <= 1 || *cipher_len % block == 0;
}

/* The length of the packet at the start of a decrypted ESP payload of
 * `len` bytes (the packet, padding 1, 2, 3..., pad length, next header),
 * with *next_header set; false when the trailer does not fit or the
 * padding is not the sequence it must be. */
static inline bool kvr_esp_payload(const uint8_t *plain, size_t len, size_t *packet_len, uint8_t *next_header)
{
	if (len < 2)
	{
		return false;
	}
	size_t pad_length = plain[len - 2];
	if (pad_length + 2 > len)
	{
		return false;
	}
	size_t packet = len - 2 - pad_length;
	for (size_t i = 0; i < pad_length; i++)
	{
		if (plain[packet + i] != (uint8_t)(i + 1))
		{
			return false;
		}
	}
	*packet_len = packet;
	*next_header = plain[len - 1];
	return true;
}

#endif
