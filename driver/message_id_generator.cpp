/*
 * Stamps the source id and sequence number of each outgoing EthPort header from one process-wide
 * generator, under a mutex. The id is the calling thread's handle plus the start time, and one
 * counter serves all threads.
 */
#include "driver/message_id_generator.h"

#include <pthread.h>

#include "driver/driver_utils.h"
#include "driver/ethport_message.h"
#include "driver/internal/byte_order.h"

MessageIdGenerator &MessageIdGenerator::Instance() {
    static MessageIdGenerator generator;
    return generator;
}

void MessageIdGenerator::Next(uint8_t *header) {
    std::lock_guard lock(mutex_);
    // This way sequence 0 is never sent.
    if (counter_ == 0) {
        start_time_ = FileTimeNow();
        counter_ = 1;
    }
    const uint64_t id = static_cast<uint64_t>(pthread_self()) + static_cast<uint64_t>(start_time_);
    put_u32_le(header + R36SPI::kSourceIdHighOffset, static_cast<uint32_t>(id >> 32));
    put_u32_le(header + R36SPI::kSourceIdLowOffset, static_cast<uint32_t>(id));
    put_u32_le(header + R36SPI::kSequenceOffset, counter_);
    ++counter_;
}
