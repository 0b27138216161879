#pragma once
// orv::amp::tesira_device: an amplifier block behind a Tesira server. Every
// exchange goes through the server's text control port (orv::tesira_basic),
// addressed to the block's instance tag: named attributes ("ampName",
// "ampPower", "mute n", "channelName n", "monitorData") with get and set, and
// the amplifier's raw parameter words with peek and poke at the word address
// (block type << 16) | word index.
//
// Locks: cache_mutex before port_mutex, params_mutex before port_mutex;
// nothing takes them the other way round. Every use of the connection holds
// port_mutex for the whole operation, so one command exchange runs at a time.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/tesira_login.h"
#include "devices/tesira_read_cache.h"

namespace orv {
class tesira_basic;
}

namespace orv::amp {

// The two words block type 0, words 25 and 26 must hold for the amplifier to
// perform a soft reset.
using tesira_soft_reset_guard = std::array<std::uint32_t, 2>;
// The setting that holds the guard code: two unsigned 32-bit numbers, decimal
// or "0x" hexadecimal, separated by blanks. Empty by default.
inline constexpr const char *tesira_soft_reset_guard_setting = "tesira_soft_reset_guard";
std::optional<tesira_soft_reset_guard> parse_tesira_soft_reset_guard(const std::string &text);

// The text after the first ":" (the whole text without one), trimmed like an
// attribute value, equals "true".
bool parse_tesira_bool(const std::string &reply);
// (type << 16) | start: the word address of peek and poke.
std::int32_t to_tesira_address(const param_block &block);
// "STATUS_OK" 0, "STATUS_WARNING" 1, "STATUS_ERROR" 2, "STATUS_UNKNOWN" 3, else -1.
int tesira_status_index(const std::string &text);
// The display name of a model code; empty for a code the backend does not know.
std::string tesira_model_name(int model_code);

class tesira_device final : public device {
public:
    // Connects to the server and builds the parameter table before returning.
    // The hooks give the connection the login stored for its server, so a
    // server that prompts is answered at once, and report a stored login the
    // server stops taking.
    tesira_device(std::string server_address, std::string instance_tag,
                  tesira_login_hooks login_hooks = {});
    ~tesira_device() override;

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
    bool offer_login(const std::string &user, const std::string &password) override;
    bool last_login_banner(std::string &banner) override;
    bool tells_login_verdicts() const override { return true; }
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
    float min_req_dico_version() const override { return 19.0f; }
    void build_param_table() override;

    // The value of a named attribute: the reply's text after its first ":",
    // without surrounding blanks, double quotes, CR and LF. Like every other
    // exchange (the monitor read aside), one the server leaves unanswered
    // counts towards offline.
    std::uint32_t get_attribute(const std::string &attribute, std::string &value);
    std::uint32_t set_attribute(const std::string &attribute, const std::string &value);
    std::uint32_t set_attribute(const std::string &attribute, const std::string &value,
                                std::string &reply);

    // The guard code from the setting's text; false (and no code: soft_reset
    // then refuses) for an empty or malformed text.
    bool set_soft_reset_guard(const std::string &setting_text);

    void clear_cache();
    std::optional<std::uint32_t> find_cached_value(std::int32_t block_type, std::int32_t word);

    const std::string server_address;
    const std::string instance_tag;

private:
    std::shared_ptr<tesira_basic> get_port(); // port_mutex held
    // get_attribute without counting: the monitor read counts its own way.
    std::uint32_t read_attribute(const std::string &attribute, std::string &value);
    std::uint32_t read_words(tesira_basic &port, const param_block &block,
                             std::vector<std::uint32_t> &words); // port_mutex held
    std::uint32_t read_mute_word(tesira_basic &port, int channel,
                                 std::uint32_t &word); // port_mutex held
    std::uint32_t write_pilot_tone_words(std::int32_t first_word,
                                         const std::vector<std::uint32_t> &words);
    // The code of an exchange with the server; one left unanswered (no
    // reply, no connection, not logged in) counts towards offline, as an
    // unanswered exchange of a Mirel amplifier does.
    std::uint32_t counted(std::uint32_t code);
    // An exchange that got no reply, no connection or no login; one whose
    // connection got no descriptor counts as not asked.
    void count_unanswered_exchange();

    const tesira_login_hooks login_hooks_;
    // What the port's connections show of the login, read without the port
    // mutex (a dialogue may hold it for up to 30 s).
    const std::shared_ptr<tesira_login_view> login_view_ = std::make_shared<tesira_login_view>();
    std::atomic<bool> port_made_{false};
    std::shared_ptr<tesira_basic> port_;
    std::mutex port_mutex_;
    std::mutex cache_mutex_;
    tesira_read_cache cache_lines_;
    std::atomic<bool> caching_{false};
    std::mutex guard_mutex_;
    std::optional<tesira_soft_reset_guard> soft_reset_guard_;
};

} // namespace orv::amp
