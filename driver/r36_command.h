#pragma once
// The two roles of an R36 packet class: a command serialises itself, a
// response parses a received packet.
namespace R36SPI {

class CPacket;

class ICmd {
public:
    // Fills the packet (command, length, payload, checksum) and returns it.
    virtual CPacket &Serialize() = 0;

protected:
    ~ICmd() = default;
};

class ICmdResponse {
public:
    // False, with nothing changed, when the received packet carries another
    // command code (for instance a fault) or cannot be this response.
    virtual bool Parse(CPacket &received) = 0;

protected:
    ~ICmdResponse() = default;
};

} // namespace R36SPI
