/* The engine's flat entry points. Usable from C, C++ and Python's ctypes.
 * Callers must serialise every call; the engine takes no lock of its own. */
#ifndef QUENTA_BRANNIC_H
#define QUENTA_BRANNIC_H

#include <stdint.h>

#if defined(_WIN32)
#define BRANNIC_API __declspec(dllexport)
#else
#define BRANNIC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Loads a weight archive into the slot of its model kind. 0 on success,
 * -1 on failure (see brannic_last_error). The bytes are copied. */
BRANNIC_API int32_t brannic_load(const uint8_t* bytes, int64_t size);

/* Transcribes mono 16 kHz samples with the loaded speech model and writes the
 * JSON envelope, zero-terminated and possibly truncated, into output.
 * language: null or "" to detect; keywords: null, "" or line-separated text.
 * Returns the number of result tokens, or -1 on failure. */
BRANNIC_API int32_t brannic_transcribe(const float* samples, int32_t sample_count,
                                       const char* language, const char* keywords,
                                       int32_t word_timestamps, uint8_t* output,
                                       int32_t output_size);

/* The text of the last failure; never null, empty after a successful call. */
BRANNIC_API const char* brannic_last_error(void);

/* Bit 0: a language model is loaded; bit 1: a speech model is loaded. */
BRANNIC_API int32_t brannic_loaded_models(void);

#ifdef __cplusplus
}
#endif

#endif
