#pragma once
// orv::amp::device: the abstract amplifier through which every device
// operation reads and writes an amplifier, whatever its family. Mirel and
// Tesira-hosted amplifiers implement it; see devices/README.md.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/param_descriptor.h"
#include "catalogue/param_value.h"
#include "devices/device_lock.h"

namespace orv::amp {

// Status codes of every operation that talks to a device. The return codes of
// a Mirel parameter transaction pass through get_params and put_params as they
// are and share these numbers.
inline constexpr std::uint32_t status_ok = 0;
// Refused or failed: a write while old firmware is detected, a reply that
// does not parse or holds the wrong number of values, a value that does not
// convert, an error reply of a Tesira server.
inline constexpr std::uint32_t status_failed = 1;
inline constexpr std::uint32_t status_not_connected = 3;    // the Mirel transport had no peer
inline constexpr std::uint32_t status_not_acknowledged = 8; // acknowledged with a failure code
// No attempt answered, or none could be made (Mirel: no network interface,
// no socket on it): what could not be asked counts as unanswered.
inline constexpr std::uint32_t status_no_reply = 13;
// Not available on this implementation, no parameter table, or (Tesira) no
// connection, login or reply.
inline constexpr std::uint32_t status_unsupported = 0xFFFFFFFF;

// More than this many counted failures in a row make a device offline.
inline constexpr std::uint32_t offline_after_failures = 2;

// A run of raw parameter words of one block: words start..end inclusive.
struct param_block {
    std::int32_t type = 0;
    std::int32_t start = 0;
    std::int32_t end = 0;

    std::size_t word_count() const {
        return end < start ? 0 : static_cast<std::size_t>(end - start) + 1;
    }
    friend bool operator==(const param_block &, const param_block &) = default;
};

// Pilot-tone calibrations as bits: type t (0..2) on channel c (0..3) is bit 4t + c.
using ptg2_calibration_mask = std::uint32_t;
constexpr ptg2_calibration_mask ptg2_calibration_bit(unsigned type, unsigned channel) {
    return (1u << (4 * type)) << channel;
}
// All three calibration types of one channel: 0x111 << channel.
constexpr ptg2_calibration_mask ptg2_channel_calibrations(unsigned channel) {
    return 0x111u << channel;
}

struct ptg2_calibration_result {
    float t1_lower_threshold = 0;
    float t2_lower_threshold = 0;
    float t1_upper_threshold = 0;
    float t2_upper_threshold = 0;
    float t1_ref_impedance = 0;
    float t2_ref_impedance = 0;
    float t1_read_impedance = 0;
    float t2_read_impedance = 0;
    float t1_factor = 0;
    float t2_factor = 0;
};

// The monitor status of get_monitor_params: the 26 integers of the simplified
// status followed by the device's dirty flag.
inline constexpr std::size_t monitor_status_size = 27;

class device {
public:
    device() = default;
    device(const device &) = delete;
    device &operator=(const device &) = delete;
    virtual ~device();

    // --- Fields shared by every implementation -----------------------------

    // Held by callers around operation sequences that must not interleave on
    // one amplifier (a frame write, a monitoring pass, a calibration, every
    // write). No operation of the device takes it, so its holder may call any
    // of them. Device objects made for one amplifier share it (device_lock.h).
    device_lock device_mutex;
    // Time of the last exchange attempt, monotonic milliseconds (monotonic_ms()).
    std::atomic<std::int64_t> last_access_ms{0};
    std::atomic<bool> old_fw_detected{false};
    std::atomic<bool> ptg2_sequential_support{false};
    std::atomic<bool> t2_cable_resistance_support{false};
    std::atomic<bool> ptg2_support{false}; // set by Mirel devices only
    // The parameter dictionary's version as last read; 0.0 until then. The
    // capability reads use this field; the operation dico_version() may
    // refresh it first.
    std::atomic<float> dico_version_value{0.0f};
    // Held by a parameter-table build for its whole run, and by
    // get_param_list while it copies the lists.
    std::mutex params_mutex;
    std::atomic<bool> params_valid{false};
    // Consecutive counted failures (Mirel: unanswered exchanges; Tesira:
    // failed monitor reads and exchanges its server left unanswered).
    std::atomic<std::uint32_t> timeout_streak{0};
    // Every exchange the amplifier (or its server) has left unanswered: no
    // reply, or no connection. Only grows. An error reply is an answer and
    // is not counted here, whatever the streak makes of it.
    std::atomic<std::uint32_t> unanswered_exchanges{0};
    // Monitor passes in a row that could not read all they read (a read
    // unanswered, refused, or answered with what does not parse or
    // convert); kept by the monitoring, which shows the amplifier offline
    // once there are more than offline_after_failures of them.
    std::atomic<std::uint32_t> failed_monitor_passes{0};
    // Every parameter of the device, and the subset monitoring re-reads, in
    // table order. Guarded by params_mutex; readers use get_param_list.
    std::vector<param_descriptor> all_params;
    std::vector<param_descriptor> live_params;

    // --- Operations, in slot order -------------------------------------------
    // "write" marks the operations that answer 1 at once, sending nothing,
    // while the old-firmware flag is set (refuse_write()).

    virtual void enable_caching() = 0;  // read cache on, emptied
    virtual void disable_caching() = 0; // read cache off, emptied
    virtual bool is_old_fw_detected() const;
    virtual void set_old_fw_detected(bool detected);
    virtual bool is_offline() const;     // timeout_streak > 2
    virtual std::uint32_t set_offline(); // timeout_streak := 3; returns 0
    // The block's words in order; on 0 `words` holds them.
    virtual std::uint32_t get_params(const param_block &block,
                                     std::vector<std::uint32_t> &words) = 0;
    // write; `words` must hold exactly block.word_count() words.
    virtual std::uint32_t put_params(const param_block &block,
                                     const std::vector<std::uint32_t> &words) = 0;
    // Appends the 27 integers of the monitor status to `status` (empty on
    // entry); on failure it stays empty.
    virtual std::uint32_t get_monitor_params(std::vector<int> &status) = 0;
    virtual std::uint32_t get_name(std::string &name) = 0;
    virtual std::uint32_t set_name(const std::string &name) = 0; // write
    virtual std::uint32_t get_channel_names(std::vector<std::string> &names) = 0;
    virtual std::uint32_t get_routed_names(std::vector<std::string> &names) = 0;
    virtual std::uint32_t soft_reset() = 0; // write
    // True when the device's server wants a login it does not have; `banner`
    // gets the server's banner text. A Tesira device answers without waiting
    // for a dialogue under way.
    virtual bool login_required(std::string &banner) = 0;
    virtual void set_login(const std::string &user, const std::string &password) = 0;
    // Offers the login typed for the device's server to a device that asks,
    // without waiting for a dialogue or command under way: false when the
    // device was busy (its next connection offers the login). A Tesira
    // device re-opens its connection with what its login hooks offer (the
    // typed login, which these are); the verdict goes through the hooks.
    virtual bool offer_login(const std::string &user, const std::string &password) {
        set_login(user, password);
        return true;
    }
    // Whether the device tells the server's verdicts on the logins it offers
    // itself (through its login hooks, as a Tesira device does): whoever
    // offered a login then infers nothing from its state afterwards, which
    // may come from another login offered meanwhile.
    virtual bool tells_login_verdicts() const { return false; }
    // The text a device's server last showed before a login prompt, also
    // once logged in; false when no prompt was seen (or the device has no
    // login). Never waits for a dialogue under way.
    virtual bool last_login_banner(std::string &) { return false; }
    virtual bool is_connected() = 0;
    // write; exactly four names, any other count answers 1.
    virtual std::uint32_t set_channel_names(const std::vector<std::string> &names) = 0;
    virtual std::uint32_t get_mute(unsigned channel, int &muted) = 0;     // 1 muted, 0 not
    virtual std::uint32_t set_mute(unsigned channel, unsigned state) = 0; // write
    virtual std::uint32_t set_power(unsigned state) = 0;                  // write
    virtual std::uint32_t get_power_status(int &state) = 0;
    // Model code 3..8 (0 for a model the backend does not know), display name,
    // frame type "mirel" or "tesira".
    virtual std::uint32_t get_model(int &model_code, std::string &model_name,
                                    std::string &frame_type) = 0;
    virtual std::uint32_t get_bridge_mode(unsigned channel, int &bridged,
                                          bool &controls_bridge) = 0;
    virtual std::uint32_t get_channel_labels(int channel, std::string &module_label,
                                             std::string &output_label) = 0;
    virtual std::uint32_t set_ptg2_ref_impedances(unsigned channel, float t1_impedance,
                                                  float t2_impedance) = 0; // write
    virtual std::uint32_t set_ptg2_signal(unsigned channel, unsigned t1_frequency,
                                          unsigned t2_frequency, float t1_amplitude,
                                          float t2_amplitude) = 0; // write
    virtual std::uint32_t set_ptg2_factors(unsigned channel, float t1_factor,
                                           float t2_factor) = 0; // write
    virtual std::uint32_t set_ptg2_signal_all(unsigned t1_frequency, unsigned t2_frequency,
                                              float t1_amplitude,
                                              float t2_amplitude) = 0;            // write
    virtual std::uint32_t start_ptg2_calibration(ptg2_calibration_mask mask) = 0; // write
    virtual std::uint32_t is_ptg2_calibration_done(ptg2_calibration_mask mask, int &done) = 0;
    virtual std::uint32_t enable_ptg2(int model_code, unsigned channel,
                                      unsigned enable) = 0; // write
    virtual std::uint32_t get_calibration_results(unsigned channel,
                                                  ptg2_calibration_result &result) = 0;
    // Builds the table first while params_valid is false (build_param_table);
    // still not valid: 0xFFFFFFFF and `params` untouched. Otherwise `params`
    // becomes a copy, taken under params_mutex, of all_params (which == 0) or
    // live_params (any other value), and the result is 0.
    virtual std::uint32_t get_param_list(int which, std::vector<param_descriptor> &params);
    virtual std::uint32_t get_single_param(const param_descriptor &row, param_value &value) = 0;
    // write; the model text converted by the row's conversion.
    virtual std::uint32_t put_single_param(const param_descriptor &row,
                                           const std::string &text) = 0;
    // The dictionary version (dico_version_value); a Mirel device reads it anew first.
    virtual float dico_version();
    // The lowest dictionary version the system supports (Mirel 7.0, Tesira 19.0).
    virtual float min_req_dico_version() const = 0;

    // Fills all_params and live_params. Each implementation's build takes
    // params_mutex for its whole run and returns at once when params_valid is
    // already set, so that builds started by several threads take turns and
    // only one fills the lists. The base has no table: it does nothing.
    virtual void build_param_table();

    // The monotonic clock in milliseconds, the unit of last_access_ms.
    static std::int64_t monotonic_ms();

    // An exchange left unanswered: counted as such, and towards offline.
    void count_unanswered() {
        unanswered_exchanges.fetch_add(1);
        count_failure();
    }
    // An exchange this computer could not ask at all (no descriptor for its
    // socket): unanswered all the same, but the amplifier may be well, and
    // `why` is what its rows say instead of passing it off as silent.
    void count_unasked(const std::string &why);
    // An exchange that went out to the amplifier or its server: whatever
    // kept it from being asked before is over.
    void note_asked() {
        if (unasked_.load())
            forget_unasked();
    }
    // Why the last exchange was not asked, or empty when it was.
    std::string unasked_reason() const;

protected:
    // The refusal rule: true (answer 1, send nothing) while old firmware is detected.
    bool refuse_write() const { return is_old_fw_detected(); }
    // Timeout streak: a counted failure adds one; a resetting success clears it.
    void count_failure() { timeout_streak.fetch_add(1); }
    void clear_failures() { timeout_streak.store(0); }
    void note_access() { last_access_ms.store(monotonic_ms()); }

private:
    void forget_unasked();

    std::atomic<bool> unasked_{false};
    mutable std::mutex unasked_mutex_;
    std::string unasked_reason_; // guarded by unasked_mutex_
};

} // namespace orv::amp
