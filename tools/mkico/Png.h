// A PNG writer of our own for the icon's large image: checksums, a deflate encoder (LZ77 over a
// hash chain, then fixed or dynamic Huffman codes, whichever is shorter) and the file itself.
// The same input always gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mkico {

// CRC-32 (reflected, polynomial 0xEDB88320); pass the previous result to go on.
uint32_t Crc32(std::string_view Data, uint32_t Crc = 0);
// Adler-32; pass the previous result to go on.
uint32_t Adler32(std::string_view Data, uint32_t Adler = 1);
// Huffman code lengths for the counts, none longer than Limit bits; at least two symbols get a
// code (the first ones counted 0 join), so the code is complete.
std::vector<uint8_t> HuffmanLengths(std::vector<uint64_t> Counts, unsigned Limit);
// A raw deflate stream, one final block.
std::string Deflate(std::string_view Data);
// Deflate in a zlib stream: header, the stream, Adler-32 of the data.
std::string Zlib(std::string_view Data);
// An 8-bit RGBA PNG of straight (not premultiplied) pixels, rows top-down, 4 bytes a pixel.
std::string Png(std::string_view Rgba, uint32_t Width, uint32_t Height);

}  // namespace mkico
