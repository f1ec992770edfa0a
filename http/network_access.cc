/*
 * Turns the two optional settings texts into a listen address and a list of client networks, and
 * answers whether a client address falls inside that list. Parsing converts addresses to host byte
 * order at once, so masks, comparisons and the shifts that print them work on plain integers. A
 * network leaves the parser only with its bits past the prefix clear, and the membership test
 * relies on that. Text that does not parse ends in a base::Error quoting the setting, and no
 * partly filled result is returned.
 */
#include "http/network_access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "base/error.h"

namespace http {
namespace {

constexpr char kListenKey[] = "EnderecoEscuta";
constexpr char kClientsKey[] = "RedesPermitidas";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "Valor inválido para <key> em config.ini: '<value>' (<why>)"
base::Error InvalidSetting(const char* key, std::string_view value, const std::string& why) {
  // A hexadecimal escape takes in every hex digit that follows it, so a letter from a to f right
  // after one of these accented bytes would need a split literal.
  return base::Error("Valor inv\xE1lido para " + std::string(key) + " em config.ini: '" +
                     std::string(value) + "' (" + why + ")");
}

// Four decimal parts 0-255 and nothing else (inet_pton's strict IPv4 form).
std::optional<std::uint32_t> ParseAddress(std::string_view text) {
  // inet_pton reads up to a NUL, which a view into a longer setting does not have at its end.
  const std::string copy(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

std::uint32_t PrefixMask(int prefix_length) {
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. A /24 shifts by 8
  // and gives 0xFFFFFF00.
  return prefix_length == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix_length);
}

Ipv4Network ParseNetwork(std::string_view item, std::string_view whole) {
  const std::size_t slash = item.find('/');
  const std::optional<std::uint32_t> address = ParseAddress(item.substr(0, slash));
  if (!address) {
    throw InvalidSetting(kClientsKey, whole,
                         "'" + std::string(item) + "' n\xE3o \xE9 um endere\xE7o IPv4 a.b.c.d");
  }
  Ipv4Network network{*address, 32};
  if (slash != std::string_view::npos) {
    const std::string_view digits = item.substr(slash + 1);
    // The two-digit cap comes before std::stoi, so the conversion cannot overflow; "-1" already
    // fails the digit test.
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(digits)) > 32) {
      throw InvalidSetting(kClientsKey, whole,
                           "'" + std::string(item) + "': o prefixo vai de /0 a /32");
    }
    network.prefix_length = std::stoi(std::string(digits));
  }
  if ((network.address & ~PrefixMask(network.prefix_length)) != 0) {
    const Ipv4Network meant{network.address & PrefixMask(network.prefix_length),
                            network.prefix_length};
    throw InvalidSetting(kClientsKey, whole,
                         "'" + std::string(item) + "' tem bits de m\xE1quina; a rede seria " +
                             Ipv4NetworkText(meant));
  }
  return network;
}

}  // namespace

bool Ipv4Network::Contains(std::uint32_t host_order_address) const {
  return (host_order_address & PrefixMask(prefix_length)) == address;
}

bool NetworkAccess::Allows(std::uint32_t host_order_address) const {
  // An absent list admits everyone, while a present but empty one would admit no one, because
  // any_of over nothing is false.
  if (!allowed_clients) return true;
  return std::any_of(allowed_clients->begin(), allowed_clients->end(),
                     [&](const Ipv4Network& network) { return network.Contains(host_order_address); });
}

NetworkAccess ParseNetworkAccess(const std::optional<std::string>& listen_address,
                                 const std::optional<std::string>& allowed_clients) {
  NetworkAccess access;
  if (listen_address && !Trimmed(*listen_address).empty()) {
    const std::string_view text = Trimmed(*listen_address);
    const std::optional<std::uint32_t> address = ParseAddress(text);
    if (!address) throw InvalidSetting(kListenKey, text, "esperado um endere\xE7o IPv4 a.b.c.d");
    access.listen_address = *address;
  }
  if (allowed_clients && !Trimmed(*allowed_clients).empty()) {
    const std::string_view whole = Trimmed(*allowed_clients);
    std::vector<Ipv4Network> networks;
    std::size_t start = 0;
    while (start < whole.size()) {
      const std::size_t end = whole.find_first_of(", \t", start);
      const std::string_view item =
          whole.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Each separator ends an item, so ", " yields an empty item between its two characters,
      // which is skipped.
      if (!item.empty()) networks.push_back(ParseNetwork(item, whole));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // Reached by a value made of separators only, such as ",".
    if (networks.empty()) throw InvalidSetting(kClientsKey, whole, "nenhuma rede");
    access.allowed_clients = std::move(networks);
  }
  return access;
}

std::string Ipv4Text(std::uint32_t host_order_address) {
  return std::to_string(host_order_address >> 24) + "." +
         std::to_string((host_order_address >> 16) & 0xFF) + "." +
         std::to_string((host_order_address >> 8) & 0xFF) + "." +
         std::to_string(host_order_address & 0xFF);
}

std::string Ipv4NetworkText(const Ipv4Network& network) {
  return Ipv4Text(network.address) + "/" + std::to_string(network.prefix_length);
}

}  // namespace http
