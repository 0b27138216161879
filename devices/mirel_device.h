#pragma once
// orv::amp::mirel_device: one Mirel amplifier on the local network, reached
// on the selected interface (mirel_network_interface.h) by HBX text commands
// for nearly everything and by R36 packets for raw parameter blocks and the
// monitor read. Every exchange makes its own port (socket), so several
// threads may talk to one device at once; callers that need a sequence of
// operations to stay together hold device_mutex.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/device.h"
#include "devices/mirel_routing.h"
#include "driver/mirel_device_id.h"

namespace orv::amp {

// A model name as the amplifier reports it -> model code (0 for a name the
// system does not know) and display name ("" then).
void mirel_model_from_name(const std::string &reported, int &model_code, std::string &display_name);

// The raw payload of an HBX reply read as bytes ("Dev.MD.FullBin?3").
using hbx_binary_reply = std::array<std::uint8_t, 128>;

// Bits of the first word of the "Dev.MD.FullBin?3" reply.
inline constexpr std::uint32_t mirel_dirty_flag_bit = 13;    // settings changed at the amplifier
inline constexpr std::uint32_t mirel_selected_flag_bit = 14; // selected on its front panel

// Labels and names go into one HBX text field with their command.
bool fits_mirel_text(const std::string &text);

class mirel_device : public device {
public:
    // Builds the parameter table at once; a device that does not answer is
    // still made, with no table (get_param_list tries again).
    explicit mirel_device(const MirelDeviceId &address);
    ~mirel_device() override;

    const MirelDeviceId &address() const { return device_address; }

    void enable_caching() override;
    void disable_caching() override;
    std::uint32_t get_params(const param_block &block, std::vector<std::uint32_t> &words) override;
    std::uint32_t put_params(const param_block &block,
                             const std::vector<std::uint32_t> &words) override;
    std::uint32_t get_monitor_params(std::vector<int> &status) override;
    std::uint32_t get_name(std::string &name) override;
    std::uint32_t set_name(const std::string &name) override;
    std::uint32_t get_channel_names(std::vector<std::string> &names) override;
    std::uint32_t get_routed_names(std::vector<std::string> &names) override;
    std::uint32_t soft_reset() override;
    bool login_required(std::string &banner) override;
    void set_login(const std::string &user, const std::string &password) override;
    bool is_connected() override;
    std::uint32_t set_channel_names(const std::vector<std::string> &names) override;
    std::uint32_t get_mute(unsigned channel, int &muted) override;
    std::uint32_t set_mute(unsigned channel, unsigned state) override;
    std::uint32_t set_power(unsigned state) override;
    std::uint32_t get_power_status(int &state) override;
    std::uint32_t get_model(int &model_code, std::string &model_name,
                            std::string &frame_type) override;
    std::uint32_t get_bridge_mode(unsigned channel, int &bridged, bool &controls_bridge) override;
    std::uint32_t get_channel_labels(int channel, std::string &module_label,
                                     std::string &output_label) override;
    std::uint32_t set_ptg2_ref_impedances(unsigned channel, float t1_impedance,
                                          float t2_impedance) override;
    std::uint32_t set_ptg2_signal(unsigned channel, unsigned t1_frequency, unsigned t2_frequency,
                                  float t1_amplitude, float t2_amplitude) override;
    std::uint32_t set_ptg2_factors(unsigned channel, float t1_factor, float t2_factor) override;
    std::uint32_t set_ptg2_signal_all(unsigned t1_frequency, unsigned t2_frequency,
                                      float t1_amplitude, float t2_amplitude) override;
    std::uint32_t start_ptg2_calibration(ptg2_calibration_mask mask) override;
    std::uint32_t is_ptg2_calibration_done(ptg2_calibration_mask mask, int &done) override;
    std::uint32_t enable_ptg2(int model_code, unsigned channel, unsigned enable) override;
    std::uint32_t get_calibration_results(unsigned channel,
                                          ptg2_calibration_result &result) override;
    std::uint32_t get_single_param(const param_descriptor &row, param_value &value) override;
    std::uint32_t put_single_param(const param_descriptor &row, const std::string &text) override;
    float dico_version() override;
    float min_req_dico_version() const override { return 7.0f; }
    void build_param_table() override;

    // The raw text command: 0 with the reply text, or the exchange's code
    // (1 a command that does not fit or a reply of the wrong kind, 3, 8, 13
    // no reply or no interface to ask on) with an empty reply. While caching is on, a query
    // ("...?...") already answered is answered from the cache without sending; a setting or action
    // is always sent and drops the cached replies of its command.
    virtual std::uint32_t hbx_param(const std::string &command, std::string &reply);

    // hbx_param, the reply dropped.
    std::uint32_t hbx_send(const std::string &command);
    // hbx_param, the reply split at blanks and tabs into numbers or texts.
    // A token that does not convert is 1 (the list left alone).
    std::uint32_t query_floats(const std::string &command, std::vector<float> &values);
    std::uint32_t query_ints(const std::string &command, std::vector<std::uint32_t> &values);
    std::uint32_t query_strings(const std::string &command, std::vector<std::string> &values);
    // A text command whose reply is binary: the reply payload's bytes. Never
    // cached, never counted into the timeout streak (13 without an interface). `interface_address`,
    // when given, replaces the selected interface.
    std::uint32_t hbx_param_bin(const std::string &command, hbx_binary_reply &reply,
                                const std::string *interface_address = nullptr);
    // True when the read succeeded; `selected` is the front-panel flag.
    bool get_is_selected(bool &selected);
    // Reads the dictionary version ("Amp.Version.SWFID?", else the R36
    // version word) into dico_version_value and sets the two version flags;
    // 0, or the fallback read's code (the version is then 0.0).
    std::uint32_t refresh_dico_version();

    // The 24 route strings A1 .. D6; on failure the code, with the strings
    // read so far.
    std::uint32_t query_routes(std::vector<std::string> &routes);
    std::uint32_t get_bridge_modes(bridge_flags &bridged);

protected:
    // For a simulated device, whose own commands only work once it is fully
    // made: the table is left for its constructor to build.
    struct table_built_by_derived {};
    mirel_device(const MirelDeviceId &address, table_built_by_derived);

private:
    // An exchange with no interface to make it on: counted as one the
    // amplifier left unanswered, since nothing it could say was heard; 13.
    std::uint32_t unasked();
    // Counts an exchange that ended `code`: one the process had no
    // descriptor for was not asked (the amplifier may be well, and its rows
    // say why); any other went out, and a 13 was left unanswered.
    void count_exchange(bool had_no_descriptor, std::uint32_t code);
    // The cached reply of a query while caching is on.
    bool cached_reply(const std::string &command, std::string &reply);
    // The numbers of a cached reply, once converted (converting costs more
    // than the whole cached read otherwise), and the reply itself.
    template <class T>
    bool cached_values(const std::string &command, std::vector<T> &values, std::string &reply);
    template <class T>
    void remember_values(const std::string &command, const std::string &reply,
                         const std::vector<T> &values);
    template <class T>
    std::uint32_t query_numbers(const std::string &command, std::vector<T> &values);
    // The reply of a query, logged "OK: ..." or "ERR:<code> ..." whether the
    // amplifier or the cache answered it.
    std::uint32_t logged_query(const std::string &command, std::string &reply);
    void drop_cached_replies(const std::string &command);
    // Checks a label or name and the command carrying it; logs a refusal.
    bool acceptable_text(const std::string &what, const std::string &text,
                         const std::string &command) const;

    MirelDeviceId device_address;
    struct cached_reply_entry {
        std::string text;
        std::vector<float> floats;
        std::vector<std::uint32_t> ints;
        bool has_floats = false;
        bool has_ints = false;
    };
    std::mutex cache_mutex;
    std::unordered_map<std::string, cached_reply_entry> reply_cache;
    // Bumped whenever cached replies are dropped, so that a query that was
    // already on the wire does not store a reply from before the change.
    std::uint64_t cache_generation = 0;
    std::atomic<bool> caching{false};
};

} // namespace orv::amp
