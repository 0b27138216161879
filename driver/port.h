#pragma once
// R36SPI::IPort: the abstract transport to Mirel amplifiers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/mirel_device_id.h"

namespace R36SPI {

// An R36 SPI packet as host-order words: the header word and 60 payload
// words. Only as many words as the header's length byte says travel.
using R36PacketImage = std::array<uint32_t, 61>;

class IPort {
public:
    virtual ~IPort() = default;

    // Appends, in order of arrival, the amplifiers that answer a discovery.
    virtual void Discover(std::vector<MirelDeviceId> &devices) = 0;
    virtual void GetDeviceName(const MirelDeviceId &device, std::string &name) = 0;
    // Makes the device the port's peer; 0.
    virtual uint32_t Connect(const MirelDeviceId &device) = 0;
    // 0, or 3 when not connected.
    virtual uint32_t Disconnect() = 0;
    // One R36 exchange with the peer: 0 with the reply packet, or 1, 3, 8, 13.
    virtual uint32_t TransceivePacket(const R36PacketImage &packet, R36PacketImage &reply) = 0;
    // Sends a built message and waits for its reply (see CCorvanEthPort).
    virtual uint32_t Transceive(const uint8_t *message, size_t length, uint8_t *reply,
                                size_t reply_capacity) = 0;
    virtual uint32_t NotSupportedA() = 0;
    virtual uint32_t NotSupportedB() = 0;
};

} // namespace R36SPI
