// What the API-key family shares with sign-in: the import request body.
#pragma once

#include <string>

#include "json/record.h"

namespace vellumar::engine {

// The body of POST /api/account/apikeys/import (and what the "apikey" login
// hands to the import). Holds a private key: never log it or copy it into
// an error text.
struct apiKeyImportRequest {
  std::string KeyID;
  std::string IssuerID;
  std::string TeamID;
  std::string TeamName;
  std::string P8;
  std::string PrivateKey;
  std::string JSON;
  std::string FileName;
  std::string DisplayName;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("key_id", &apiKeyImportRequest::KeyID),
        Field("issuer_id", &apiKeyImportRequest::IssuerID),
        Field("team_id", &apiKeyImportRequest::TeamID),
        Field("team_name", &apiKeyImportRequest::TeamName),
        Field("p8", &apiKeyImportRequest::P8),
        Field("private_key", &apiKeyImportRequest::PrivateKey),
        Field("json", &apiKeyImportRequest::JSON),
        Field("file_name", &apiKeyImportRequest::FileName),
        Field("display_name", &apiKeyImportRequest::DisplayName),
    };
  }
};
VELLUMAR_JSON_DECLARE(apiKeyImportRequest);

// A key found for a team-discovery or live check.
struct discoveredTeam {
  std::string ID;
  std::string Name;
};

}  // namespace vellumar::engine
