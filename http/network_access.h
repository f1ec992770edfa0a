#pragma once
// Who may talk to the listener: the IPv4 address it listens on and the client
// networks it serves, as the settings file gives them (config.ini, section
// Servidor, keys EnderecoEscuta and RedesPermitidas; see docs/operations.md).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace http {

// An IPv4 network: the address in host byte order with every bit past the prefix
// clear.
struct Ipv4Network {
  std::uint32_t address = 0;
  int prefix_length = 32;
  bool Contains(std::uint32_t host_order_address) const;
};

struct NetworkAccess {
  std::uint32_t listen_address = 0;  // host byte order; 0 = every IPv4 address
  // Nothing: every client is served. Otherwise only clients inside one of these.
  std::optional<std::vector<Ipv4Network>> allowed_clients;
  bool Allows(std::uint32_t host_order_address) const;
};

// Reads the two settings; a missing or blank one keeps its default (every address,
// every client). A value that is not what its key takes throws base::Error with a
// message naming the key and the value: a bad allow-list must never widen who may
// connect, so the caller does not start the listener.
//   listen_address: one dotted IPv4 address, such as 127.0.0.1.
//   allowed_clients: networks a.b.c.d/n (n from 0 to 32, no bits set past the
//   prefix) or single addresses a.b.c.d, separated by commas and/or blanks.
NetworkAccess ParseNetworkAccess(const std::optional<std::string>& listen_address,
                                 const std::optional<std::string>& allowed_clients);

// Dotted text of an address in host byte order, and of a network as a.b.c.d/n.
std::string Ipv4Text(std::uint32_t host_order_address);
std::string Ipv4NetworkText(const Ipv4Network& network);

}  // namespace http
