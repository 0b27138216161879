#pragma once
// Source ids and sequence numbers of every EthPort message the process sends.
// A thread keeps one source id for the life of the process (its thread handle
// plus the start time), and sequence numbers run on across all threads, so a
// reply can only ever match the exchange that asked for it.
#include <cstdint>
#include <mutex>

class MessageIdGenerator {
public:
    static MessageIdGenerator &Instance();

    // Writes the source id (offsets 0 and 4) and the next sequence number
    // (offset 24) into a message header.
    void Next(uint8_t *header);

private:
    MessageIdGenerator() = default;

    int64_t start_time_ = 0;
    uint32_t counter_ = 0; // 0 until first use, and again after wrapping
    std::mutex mutex_;
};
