#pragma once
// The EthPort message: a 28-byte little-endian header and a payload, one per
// UDP datagram, always sent to the limited broadcast address on port 6016.
// Amplifiers are told apart by the id words in the header, not by address.
#include <cstddef>
#include <cstdint>
#include <string>

namespace R36SPI {

inline constexpr uint16_t kEthPortUdpPort = 6016;
inline constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFF;

// Header layout (offsets in bytes).
inline constexpr size_t kHeaderSize = 28;
inline constexpr size_t kSourceIdHighOffset = 0;
inline constexpr size_t kSourceIdLowOffset = 4;
inline constexpr size_t kDestinationWord0Offset = 8;
inline constexpr size_t kDestinationWord1Offset = 12;
inline constexpr size_t kSourceModuleClassOffset = 16;
inline constexpr size_t kDestinationModuleClassOffset = 18;
inline constexpr size_t kLengthOffset = 20;
inline constexpr size_t kTypeOffset = 22;
inline constexpr size_t kSequenceOffset = 24;
inline constexpr size_t kPayloadOffset = 28;

// Message types.
inline constexpr uint16_t kTypeAck = 2;
inline constexpr uint16_t kTypeBroadcast = 4;
inline constexpr uint16_t kTypeDiscoveryReply = 5;
inline constexpr uint16_t kTypeAmx = 700; // named by the protocol, never used
inline constexpr uint16_t kTypeHbx = 701;
inline constexpr uint16_t kTypeR36 = 702;

// Message sizes as sent.
inline constexpr size_t kDiscoveryRequestSize = 100;
inline constexpr size_t kHbxMessageSize = 152;
inline constexpr size_t kHbxTextFieldSize = kHbxMessageSize - kHeaderSize; // 124
inline constexpr size_t kR36MessageSize = 280;
inline constexpr size_t kR36MaxPacketWords = 61; // header word + 60 payload words

// Module classes in the header.
inline constexpr uint16_t kHostModuleClass = 1;      // our requests to a device
inline constexpr uint16_t kDiscoveryModuleClass = 6; // our discovery request

// The "every device" id of the discovery request.
inline constexpr uint32_t kDiscoveryDestinationWord0 = 0xFFFFFFFE;
inline constexpr uint32_t kDiscoveryDestinationWord1 = 0xFFFFFFFD;

// Discovery replies: the product code byte sits at 104, so shorter replies
// carry none; only these products and classes are amplifiers we drive.
inline constexpr size_t kDiscoveryReplyMinSize = 105;
inline constexpr size_t kDiscoveryProductCodeOffset = 104;
inline constexpr uint8_t kFirstAmplifierProduct = 19;
inline constexpr uint8_t kLastAmplifierProduct = 27;

// Acknowledgement codes (signed 32 bits at the payload's start).
inline constexpr size_t kAckMinSize = kHeaderSize + 4;
inline constexpr int32_t kAckSuccess = -2;
inline constexpr int32_t kAckNotMaster = -3;
inline constexpr int32_t kAckInvalidPacket = -4;
inline constexpr int32_t kAckDspError = -5;
inline constexpr int32_t kAckBadParameter = -6;

struct MessageHeader {
    uint32_t source_id_high = 0;
    uint32_t source_id_low = 0;
    uint32_t destination_word0 = 0;
    uint32_t destination_word1 = 0;
    uint16_t source_module_class = 0;
    uint16_t destination_module_class = 0;
    uint16_t length = 0;
    uint16_t type = 0;
    uint32_t sequence = 0;
};

void WriteHeader(uint8_t *message, const MessageHeader &header);
// The caller guarantees kHeaderSize readable bytes.
MessageHeader ReadHeader(const uint8_t *message);

// The discovery request's checksum over all but the last four of the
// message's `length` bytes (a 32-bit shift-register sum of little-endian
// 16-bit words); 0 for a length below 6.
uint32_t BroadcastChecksum(const uint8_t *message);

// Names as the packet dumps print them; nullptr when unknown.
const char *MessageTypeName(uint16_t type);
const char *AckCodeName(int32_t code);

} // namespace R36SPI
