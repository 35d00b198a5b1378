// The over-the-air way to learn a device's UDID: the enrolment profile the
// device installs, the reader of the attributes it posts back, and the one
// normaliser every UDID in the system passes through.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vellumar::profile {

// Shipped value of the reverse-DNS identifier prefix.
inline constexpr std::string_view kShippedIdentifierPrefix = "com.vellumar";
// The reverse-DNS identifier prefix of enrolment profiles: setting
// ENROLMENT_PREFIX (VELLUMAR_ / BRINDLECART_ prefixes), else the shipped
// value.
std::string IdentifierPrefix();
// The default PayloadIdentifier: IdentifierPrefix() + ".udid".
std::string DefaultIdentifier();
// The default display name.
inline constexpr std::string_view kDefaultDisplayName = "获取设备 UDID";

// The XML declaration and property-list document type that open every
// property-list document the system writes by hand, each on its own line
// (ends with a line feed).
inline constexpr std::string_view kPlistPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Escapes text inserted into those documents, in one pass: & ' < > " become
// &amp; &#39; &lt; &gt; &#34;.
std::string EscapeXML(std::string_view text);

// A new version-4 UUID, upper case, 36 characters; the fixed
// "00000000-0000-4000-8000-000000000000" when the random source fails.
std::string NewUUID();
// The same from a given random source (filling 16 bytes, false on failure).
std::string NewUUIDFrom(const std::function<bool(unsigned char*, size_t)>& random);

// The enrolment profile (a Profile Service configuration profile) asking
// the device to post its attributes to callbackURL. A blank identifier or
// display name takes its default; others are used as given.
std::string ServiceXML(std::string_view identifier, std::string_view displayName,
                       std::string_view callbackURL);

// The attributes a device posted (signed message or bare property list):
// keys UDID, IMEI, ICCID, SERIAL, PRODUCT, VERSION, DEVICE_NAME, each present
// only when the reply carried it. Never fails; possibly empty.
std::map<std::string, std::string> ParseDevicePost(std::string_view body);

// The canonical UDID (upper-case hex; 24 digits as 8 "-" 16, or 40 digits),
// or "" when the text is not a UDID.
std::string NormalizeUDID(std::string_view text);

// Decodes XML and HTML character references (named, decimal, hex).
std::string UnescapeEntities(std::string_view text);

}  // namespace vellumar::profile
