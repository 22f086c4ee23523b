// TGA filter internals: the header, colour-map reader, run-length codec and the load and save
// drivers behind the exports. Everything here works only through the host kernel's services.
#pragma once

#include <stdint.h>

#include "../../../../host_interface/flt_codes.h"
#include "../../../../host_interface/flt_records.h"
#include "../../../../host_interface/host_services.h"

namespace tga {

// The tag every block is obtained and returned with.
inline constexpr char16_t kSourceTag[] = u"api/filters/tga/common/tga";

#define TGA_ALLOC(count, size) hostAlloc((count), (size), __LINE__, ::tga::kSourceTag)
#define TGA_FREE(block) hostFree((block), __LINE__, ::tga::kSourceTag)

// Returns a host block when the scope ends, however it ends. Declared in acquisition order, the
// guards release in the reverse order.
class HostBlock {
 public:
  HostBlock() = default;
  explicit HostBlock(void* block) : block_(static_cast<uint8_t*>(block)) {}
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  HostBlock(HostBlock&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  HostBlock& operator=(HostBlock&& other) noexcept {
    if (this != &other) {
      release();
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  ~HostBlock() { release(); }

  void reset(void* block) {
    release();
    block_ = static_cast<uint8_t*>(block);
  }
  void release() {
    if (block_) TGA_FREE(block_);
    block_ = nullptr;
  }
  uint8_t* get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  uint8_t* block_ = nullptr;
};

// Closes a file the filter opened when the scope ends.
class HostFile {
 public:
  explicit HostFile(HostFileHandle handle) : handle_(handle) {}
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  ~HostFile() { close(); }

  void close() {
    if (handle_ != HOST_INVALID_FILE) hostFileClose(handle_);
    handle_ = HOST_INVALID_FILE;
  }
  HostFileHandle get() const { return handle_; }
  bool isOpen() const { return handle_ != HOST_INVALID_FILE; }

 private:
  HostFileHandle handle_;
};

// One read of `count` bytes; false when the file gives fewer, fails, or claims more (a host may
// report more than it was asked for: host_interface/README.md).
inline bool readExact(HostFileHandle file, void* bytes, uint32_t count) {
  return hostFileRead(file, bytes, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

// One write of `count` bytes; false when the file takes fewer, fails, or claims more.
inline bool writeAll(HostFileHandle file, const void* bytes, uint32_t count) {
  return hostFileWrite(file, bytes, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

// A size computed from header fields and the host's bitmap, count x size widened to 64 bits,
// as the 32-bit byte count a block request takes: FLT_SUCCESS with `bytes` set when it fits,
// FLT_ERROR_NO_MEMORY (and nothing asked of the host) when it does not.
inline int32_t checkedByteCount(uint64_t count, uint64_t size, uint32_t& bytes) {
  // Factors under 2^32 cannot wrap a 64-bit product (and need no 64-bit division, which 32-bit
  // targets would take from the compiler's run-time).
  const uint64_t kLimit = 0xFFFFFFFFull;
  if (count > kLimit || size > kLimit || count * size > kLimit) return FLT_ERROR_NO_MEMORY;
  bytes = static_cast<uint32_t>(count * size);
  return FLT_SUCCESS;
}

inline uint16_t readLe16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline void writeLe16(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

// ---- header ----

constexpr uint32_t kHeaderBytes = 18;

// The 18-byte file header, fields as stored.
struct TgaHeader {
  uint8_t idLength;
  uint8_t colorMapType;
  uint8_t imageType;
  uint16_t firstEntryIndex;
  uint16_t colorMapLength;
  uint8_t colorMapEntrySize;
  uint16_t xOrigin;
  uint16_t yOrigin;
  uint16_t width;
  uint16_t height;
  uint8_t pixelDepth;
  uint8_t imageDescriptor;
};

TgaHeader decodeTgaHeader(const uint8_t bytes[kHeaderBytes]);
void encodeTgaHeader(const TgaHeader& header, uint8_t bytes[kHeaderBytes]);

inline bool isRunLength(const TgaHeader& header) {
  return header.imageType > 8;
}

// Accepts or refuses a header; may promote colorMapType to 1 for colour-mapped images that
// declare entries. FLT_SUCCESS or FLT_ERROR_INVALID_FORMAT.
int32_t validateTgaHeader(TgaHeader& header);
int32_t headerViewPerspective(const TgaHeader& header);
int32_t headerColorOrder(const TgaHeader& header);

int32_t probeTgaFile(FltInfoRequest* request);

// ---- colour map ----

extern const uint8_t bitReverseTable[256];

void extractBitField(const uint8_t* source,
                     uint32_t bitOffset,
                     uint32_t bitCount,
                     uint8_t* destination);

int32_t readColorMap(FltLoadRequest* request,
                     HostFileHandle fileHandle,
                     const TgaHeader& header,
                     BitmapDesc* bitmap,
                     int32_t& colorMapBytes,
                     int32_t& bytesPerPixel);

// ---- run-length packets ----

constexpr uint8_t kRunPacket = 0x80;
constexpr uint32_t kMaxPacketPixels = 128;

struct RleReader {
  uint8_t* buffer;
  uint32_t bufferFill;
  uint32_t position;
  uint32_t readSize;
  uint32_t bytesPerPixel;  // 1 to 4
  uint32_t packetKind;     // kRunPacket or 0
  uint32_t pixelsLeft;     // of the current packet; 0: a header comes next
  uint8_t runPixel[4];
  // Set once a byte was needed and the file had none left: the rest of the image is zeros and
  // nothing more is read.
  bool dataEnded;
};

void initRleReader(RleReader& reader, uint8_t* buffer, uint32_t size, uint32_t bytesPerPixel);
int32_t readRlePixels(RleReader& reader,
                      HostFileHandle fileHandle,
                      uint8_t* rowBuffer,
                      uint32_t pixelCount);

// Largest encoding of a row of pixelCount pixels of pixelSize bytes.
inline uint64_t rleRowBound(uint64_t pixelCount, uint32_t pixelSize) {
  return pixelCount * (pixelSize + 1);
}

// Encodes and writes one row; obtains and returns its three working blocks from the host on
// every call (host_interface/README.md).
int32_t writeRleRow(HostFileHandle fileHandle,
                    const uint8_t* rowBuffer,
                    uint8_t* outputBlock,
                    uint32_t rowByteCount,
                    int32_t bitsPerPixel);

// ---- drivers ----

int32_t loadTgaFile(FltLoadRequest* request);
int32_t saveTgaFile(FltSaveRequest* request);

}  // namespace tga
