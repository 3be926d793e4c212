// Declarations of Apple's Compression library (libcompression) as the Mac build uses
// it, written from Apple's public documentation (developer.apple.com/documentation/
// compression: compression_stream, compression_stream_init, compression_stream_process,
// compression_stream_destroy, compression_algorithm) for the proxy compile on Linux.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares one-shot buffer coding and a streaming interface over the same set of algorithms. A
// stream is used in the order init, process as often as needed, destroy, with data passing through
// the pointers and sizes in its struct.
typedef enum {
  COMPRESSION_LZ4 = 0x100,
  COMPRESSION_ZLIB = 0x205,
  COMPRESSION_LZMA = 0x306,
  COMPRESSION_LZ4_RAW = 0x101,
  COMPRESSION_BROTLI = 0xB02,
  COMPRESSION_LZFSE = 0x801,
  COMPRESSION_LZBITMAP = 0x702,
} compression_algorithm;

typedef enum {
  COMPRESSION_STATUS_OK = 0,
  COMPRESSION_STATUS_ERROR = -1,
  COMPRESSION_STATUS_END = 1,
} compression_status;

typedef enum {
  COMPRESSION_STREAM_ENCODE = 0,
  COMPRESSION_STREAM_DECODE = 1,
} compression_stream_operation;

// Passed to process when encoding once no more input will follow; process is then repeated until
// it returns the END status.
typedef enum {
  COMPRESSION_STREAM_FINALIZE = 0x0001,
} compression_stream_flags;

// Each process call moves the pointers on and lowers the sizes by what it used, so the caller
// refills src and empties dst between calls.
typedef struct {
  uint8_t* dst_ptr;
  size_t dst_size;
  const uint8_t* src_ptr;
  size_t src_size;
  void* state;
} compression_stream;

size_t compression_encode_scratch_buffer_size(compression_algorithm algorithm);
// Returns the bytes written, or 0 if the output does not fit.
size_t compression_encode_buffer(uint8_t* dst_buffer, size_t dst_size, const uint8_t* src_buffer,
                                 size_t src_size, void* scratch_buffer, compression_algorithm algorithm);
size_t compression_decode_scratch_buffer_size(compression_algorithm algorithm);
// Output that is too large is cut at dst_size, so a result equal to dst_size does not prove that
// everything was decoded.
size_t compression_decode_buffer(uint8_t* dst_buffer, size_t dst_size, const uint8_t* src_buffer,
                                 size_t src_size, void* scratch_buffer, compression_algorithm algorithm);

compression_status compression_stream_init(compression_stream* stream, compression_stream_operation operation,
                                           compression_algorithm algorithm);
compression_status compression_stream_process(compression_stream* stream, int flags);
compression_status compression_stream_destroy(compression_stream* stream);

#ifdef __cplusplus
}
#endif
