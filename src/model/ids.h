// Local record ids. A record made only on this machine carries a kind
// prefix, "_" and the first 8 characters of a random UUID; while an id still
// carries its prefix the record has no counterpart at Apple and its id must
// never be sent there. The engine mints these ids, the store never does.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumar::model {

inline constexpr std::string_view kPrefixAccount = "acct";
inline constexpr std::string_view kPrefixCertificate = "cert";
inline constexpr std::string_view kPrefixProfile = "profile";
inline constexpr std::string_view kPrefixDevice = "device";
inline constexpr std::string_view kPrefixBundle = "bundle";
inline constexpr std::string_view kPrefixApp = "app";
inline constexpr std::string_view kPrefixVersion = "ver";
inline constexpr std::string_view kPrefixLocalization = "loc";
inline constexpr std::string_view kPrefixScreenshotSet = "set";
inline constexpr std::string_view kPrefixPreviewSet = "pset";
inline constexpr std::string_view kPrefixScreenshot = "shot";
inline constexpr std::string_view kPrefixPreview = "prev";
inline constexpr std::string_view kPrefixReviewDetail = "rev";
inline constexpr std::string_view kPrefixReviewAttachment = "revatt";
inline constexpr std::string_view kPrefixAppAsset = "asset";
inline constexpr std::string_view kPrefixIAP = "iap";
inline constexpr std::string_view kPrefixIAPLocalization = "iaploc";
inline constexpr std::string_view kPrefixSubscriptionGroup = "subgrp";
inline constexpr std::string_view kPrefixBetaGroup = "beta";
inline constexpr std::string_view kPrefixBetaTester = "tester";
inline constexpr std::string_view kPrefixCustomPage = "cpp";
inline constexpr std::string_view kPrefixCustomPageVersion = "cppver";
inline constexpr std::string_view kPrefixCustomPageLocalization = "cpploc";
inline constexpr std::string_view kPrefixExperiment = "exp";
inline constexpr std::string_view kPrefixTreatment = "trt";
inline constexpr std::string_view kPrefixLeaderboard = "lb";
inline constexpr std::string_view kPrefixAchievement = "ach";
inline constexpr std::string_view kPrefixGameCenterLocalization = "gcloc";
inline constexpr std::string_view kPrefixReviewResponse = "crr";
inline constexpr std::string_view kPrefixPushChannel = "push_channel";
inline constexpr std::string_view kPrefixPushDevice = "push_dev";
inline constexpr std::string_view kPrefixPushRecord = "push_rec";
inline constexpr std::string_view kPrefixUDIDSession = "udid";
inline constexpr std::string_view kPrefixFile = "file";

// Builds that are not (yet) App Store Connect builds: a just-uploaded build
// waiting for processing is "upload_" + the file record's id; the demo builds
// use "build_".
inline constexpr std::string_view kPlaceholderBuildPrefix = "upload_";
inline constexpr std::string_view kLocalBuildPrefix = "build_";

// A new local id: prefix, "_" and 8 hexadecimal digits of a random UUID.
// Fails only when the random source fails.
base::Result<std::string> NewID(std::string_view prefix);

// True when id starts with prefix + "_" (the id was minted locally under
// that prefix).
bool HasLocalPrefix(std::string_view id, std::string_view prefix);

// True when an App Store Connect build of this id cannot exist: an upload
// placeholder or a demo build.
bool IsLocalBuildID(std::string_view id);

// True when a Game Center leaderboard or achievement is not yet on App Store
// Connect: its id is empty or carries the "lb" or "ach" prefix.
bool IsLocalGameCenterItemID(std::string_view id);

}  // namespace vellumar::model
