// The base64 decoder (standard alphabet) of the JSON reader.
#pragma once

namespace VQBase64 {

// (n * 3) / 4 for the text length n without its trailing '=' characters.
unsigned int calcDecodeLength(const char* text);
// Decodes into out (at most size bytes); returns the bytes decoded.
unsigned int decode(const char* text, unsigned char* out, unsigned int size);

} // namespace VQBase64
