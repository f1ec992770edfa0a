/*
 * Checks the settings parser and the client test together: blank settings, a mixed list of
 * networks, and malformed values. Accepted values are judged by what Allows answers for particular
 * addresses, and refused ones by the text of the base::Error thrown.
 */
#include "http/network_access.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace http {
namespace {

// The casts come before the shifts because 203 << 24 does not fit a signed int.
std::uint32_t Address(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

TEST(NetworkAccessTest, MissingOrBlankSettingsServeEveryoneOnEveryAddress) {
  // Absent, empty and blank-only texts must all leave the list unset, not present and empty, which
  // would shut every client out.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t ")}) {
    const NetworkAccess access = ParseNetworkAccess(value, value);
    EXPECT_EQ(access.listen_address, 0u);
    EXPECT_FALSE(access.allowed_clients.has_value());
    EXPECT_TRUE(access.Allows(Address(203, 0, 113, 9)));
  }
}

TEST(NetworkAccessTest, ReadsTheListenAddressAndTheNetworks) {
  const NetworkAccess access =
      ParseNetworkAccess(" 127.0.0.2 ", "10.0.0.0/8, 192.168.1.0/24  127.0.0.1,172.16.5.4/32");
  EXPECT_EQ(access.listen_address, Address(127, 0, 0, 2));
  ASSERT_TRUE(access.allowed_clients.has_value());
  ASSERT_EQ(access.allowed_clients->size(), 4u);
  EXPECT_EQ(Ipv4NetworkText((*access.allowed_clients)[2]), "127.0.0.1/32");

  struct Client {
    std::uint32_t address;
    bool allowed;
  };
  // Each network gets one address inside it and one outside, so a mask that is too wide or too
  // narrow shows up.
  for (const Client& client : {Client{Address(10, 255, 1, 2), true}, Client{Address(11, 0, 0, 1), false},
                               Client{Address(192, 168, 1, 255), true}, Client{Address(192, 168, 2, 1), false},
                               Client{Address(127, 0, 0, 1), true}, Client{Address(127, 0, 0, 2), false},
                               Client{Address(172, 16, 5, 4), true}, Client{Address(172, 16, 5, 5), false}}) {
    EXPECT_EQ(access.Allows(client.address), client.allowed) << Ipv4Text(client.address);
  }
  // With /0 the mask is 0, so any client address reduces to 0 and equals the network address.
  EXPECT_TRUE(ParseNetworkAccess({}, "0.0.0.0/0").Allows(Address(198, 51, 100, 7)));
}

// Every malformed value is refused with the key and the value in the message, never
// read as "no limit".
TEST(NetworkAccessTest, MalformedValuesAreRefusedWithTheirKey) {
  struct Case {
    const char* listen;
    const char* clients;
    const char* key;
  };
  const Case cases[] = {
      {"localhost", nullptr, "EnderecoEscuta"},   {"127.0.0", nullptr, "EnderecoEscuta"},
      {"127.0.0.256", nullptr, "EnderecoEscuta"}, {"::1", nullptr, "EnderecoEscuta"},
      {"127.0.0.1/8", nullptr, "EnderecoEscuta"}, {nullptr, "10.0.0.0/33", "RedesPermitidas"},
      {nullptr, "10.0.0.0/", "RedesPermitidas"},  {nullptr, "10.0.0.0/x", "RedesPermitidas"},
      {nullptr, "10.0.0.0/-1", "RedesPermitidas"}, {nullptr, "10.1.2.3/8", "RedesPermitidas"},
      {nullptr, "10.0.0.0/8;127.0.0.1", "RedesPermitidas"}, {nullptr, "everyone", "RedesPermitidas"},
      {nullptr, ",", "RedesPermitidas"},          {nullptr, "10.0.0.0/8, 300.1.1.1", "RedesPermitidas"},
  };
  for (const Case& c : cases) {
    const auto optional = [](const char* text) {
      return text ? std::optional<std::string>(text) : std::nullopt;
    };
    try {
      ParseNetworkAccess(optional(c.listen), optional(c.clients));
      ADD_FAILURE() << "accepted " << (c.listen ? c.listen : c.clients);
    } catch (const base::Error& error) {
      const std::string message = error.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check.
      EXPECT_EQ(message.rfind("Valor inv\xE1lido para " + std::string(c.key) + " em config.ini: '", 0), 0u)
          << message;
      EXPECT_NE(message.find(c.listen ? c.listen : c.clients), std::string::npos) << message;
    }
  }
}

TEST(NetworkAccessTest, HostBitsPastThePrefixNameTheNetworkMeant) {
  try {
    ParseNetworkAccess({}, "192.168.1.77/24");
    FAIL();
  } catch (const base::Error& error) {
    EXPECT_NE(std::string(error.what()).find("192.168.1.0/24"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace http
