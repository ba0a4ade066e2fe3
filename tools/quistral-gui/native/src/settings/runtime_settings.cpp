/*
 * Builds the default strings of the settings fields on each call; the QUIC address is the default
 * server host on port 4433.
 */
#include "settings/runtime_settings.hpp"

namespace quistral {

std::string default_protocol() {
  return "ws";
}
std::string default_quic_url() {
  return "quic://" + std::string(kDefaultServerHost) + ":4433";
}
std::string default_alert_sound() {
  return "beep";
}
std::string default_float_color_scheme() {
  return "green-cyan-red";
}
std::string default_volume_color_scheme() {
  return "orange-magenta";
}

}  // namespace quistral
