/*
 * Implements CPacket's header fields as bit fields of word 0 over a fixed 61-word image, with a
 * swapped copy of the payload built lazily. Each setter changes only its own field. UpdateChecksum
 * must come after the command, length and payload are final, because it covers them.
 */
#include "driver/r36_packet.h"

#include <algorithm>

#include "driver/checksum.h"
#include "driver/driver_utils.h"

namespace R36SPI {

CPacket::CPacket() {
    words_[0] = kNewHeader;
}

CPacket::~CPacket() = default;

// The swapped copy is not copied; the new packet builds its own when asked.
CPacket::CPacket(const CPacket &other) : words_(other.words_) {}

CPacket &CPacket::operator=(const CPacket &other) {
    words_ = other.words_;
    // Drops the old swapped copy, which would still show the previous contents.
    swapped_.reset();
    return *this;
}

uint8_t CPacket::GetCommand() const {
    return static_cast<uint8_t>(words_[0]);
}
void CPacket::SetCommand(uint8_t command) {
    words_[0] = (words_[0] & ~0xFFu) | command;
}
uint8_t CPacket::GetLength() const {
    return static_cast<uint8_t>(words_[0] >> 16);
}
void CPacket::SetLength(uint8_t words) {
    words_[0] = (words_[0] & ~0x00FF0000u) | uint32_t{words} << 16;
}
uint8_t CPacket::GetChecksum() const {
    return static_cast<uint8_t>(words_[0] >> 24);
}
void CPacket::SetChecksum(uint8_t checksum) {
    words_[0] = (words_[0] & 0x00FFFFFFu) | uint32_t{checksum} << 24;
}

const uint32_t *CPacket::GetSwappedPayload() {
    if (!swapped_) {
        swapped_ = std::make_unique<R36PacketImage>();
        (*swapped_)[0] = words_[0];
        WordsFromBigEndian(swapped_->data() + 1, words_.data() + 1, kPayloadWords);
    }
    return swapped_->data() + 1;
}

uint8_t CPacket::computed_checksum() const {
    R36PacketImage copy = words_;
    copy[0] &= 0x00FFFFFFu;
    // The checksum byte is zeroed so that it never covers itself, and the length is clamped to the
    // image; e.g. a length byte of 200 counts 61 words.
    const int count = std::min<int>(GetLength(), static_cast<int>(copy.size()));
    return R36Checksum(copy.data(), count);
}

uint8_t CPacket::UpdateChecksum() {
    const uint8_t checksum = computed_checksum();
    SetChecksum(checksum);
    return checksum;
}

bool CPacket::VerifyChecksum() {
    return computed_checksum() == GetChecksum();
}

uint8_t CPacket::GetByte(size_t n) const {
    // Bytes 244 and up read as 0, and SetByte ignores them.
    if (n >= sizeof words_)
        return 0;
    return reinterpret_cast<const uint8_t *>(words_.data())[n];
}

void CPacket::SetByte(size_t n, uint8_t value) {
    if (n < sizeof words_)
        BytePtr()[n] = value;
}

} // namespace R36SPI
