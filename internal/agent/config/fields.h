/*
 * Ties the keys of the configuration file to the members of the record they fill, with one
 * constant table per section and a top table that joins them. Rows hold pointers to members or
 * binding functions rather than addresses, so the same tables serve any Config. The JSON decoder
 * passes the top table on as it stands, while the YAML one calls BindFields to tie it to one
 * record first.
 */
#pragma once
// The keys of the configuration file, listed once: the JSON and the YAML
// decoders both walk these tables, so a new key is one row here.

#include <vector>

#include "internal/agent/config/config.h"
#include "internal/platform/decode/field.h"

namespace agent::config {

template <class Section>
using Field = platform::Field<Section>;

// A member without a row keeps its default whatever the file says, as the decoders reach the
// record only through these tables.
inline constexpr Field<APIConfig> kAPIFields[] = {
    {"base_url", &APIConfig::BaseURL},           {"events_path", &APIConfig::EventsPath},
    {"commands_path", &APIConfig::CommandsPath}, {"command_wait_sec", &APIConfig::CommandWaitSec},
    {"timeout_sec", &APIConfig::TimeoutSec},
};

inline constexpr Field<WebhookConfig> kWebhookFields[] = {
    {"url", &WebhookConfig::URL},
    {"secret", &WebhookConfig::Secret},
    {"enroll_token_file", &WebhookConfig::EnrollTokenFile},
};

inline constexpr Field<HostConfig> kHostFields[] = {
    {"labels", &HostConfig::Labels},
    {"instance_id", &HostConfig::InstanceID},
};

inline constexpr Field<PipelineConfig> kPipelineFields[] = {
    {"ring_max_events", &PipelineConfig::RingMaxEvents},
    {"batch_max_events", &PipelineConfig::BatchMaxEvents},
    {"batch_flush_sec", &PipelineConfig::BatchFlushSec},
    {"dedup_window_sec", &PipelineConfig::DedupWindowSec},
};

inline constexpr Field<CommandsConfig> kCommandsFields[] = {
    {"enabled", &CommandsConfig::Enabled},
    {"deny_process_names", &CommandsConfig::DenyProcessNames},
    {"executors", &CommandsConfig::Executors},
};

inline constexpr Field<LimitsConfig> kLimitsFields[] = {
    {"memory_soft_limit", &LimitsConfig::MemorySoftLimit},
};

inline constexpr Field<TLSConfig> kTLSFields[] = {
    {"pin_sha256", &TLSConfig::PinSHA256},
    {"insecure_skip_verify", &TLSConfig::InsecureSkipVerify},
};

inline constexpr Field<UpdateConfig> kUpdateFields[] = {
    {"enabled", &UpdateConfig::Enabled},
    {"repo_base", &UpdateConfig::RepoBase},
    {"check_interval", &UpdateConfig::CheckInterval},
    {"channel", &UpdateConfig::Channel},
};

// Stands after the section tables because they are template arguments here and must already be
// declared. The key "base_url" under "api" is found in two steps: this table leads to kAPIFields,
// whose row names APIConfig::BaseURL.
inline constexpr Field<Config> kConfigFields[] = {
    {"api", &platform::BindNested<&Config::API, kAPIFields>},
    {"webhook", &platform::BindNested<&Config::Webhook, kWebhookFields>},
    {"host", &platform::BindNested<&Config::Host, kHostFields>},
    {"profile", &Config::Profile},
    {"pipeline", &platform::BindNested<&Config::Pipeline, kPipelineFields>},
    {"commands", &platform::BindNested<&Config::Commands, kCommandsFields>},
    {"limits", &platform::BindNested<&Config::Limits, kLimitsFields>},
    {"tls", &platform::BindNested<&Config::TLS, kTLSFields>},
    {"update", &platform::BindNested<&Config::Update, kUpdateFields>},
};

// Every key of the file, pointing into `cfg`.
inline std::vector<platform::FieldRef> BindFields(Config& cfg) {
  // The record must therefore outlive the returned vector and stay where it is.
  return platform::Bind(kConfigFields, cfg);
}

}  // namespace agent::config
