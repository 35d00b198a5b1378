// Images written by an independent encoder for tests: Python's zlib and
// struct put together a real PNG (signature, IHDR, IDAT, IEND with their
// CRCs), so a test never checks our header reader against our own writer.
// Under wine there is no Python: there zlib itself, which Python's zlib
// module wraps, makes the same bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <zlib.h>

#include <cstdint>
#endif

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace vellumar::testutil {

// A w x h RGB PNG of one colour (red, 0x6f, 0xdb), as bytes; empty when
// python3 fails. With cgbi, a CgBI chunk comes before IHDR, as in Apple's
// optimised PNGs. Made once per size and colour in a test process; two
// colours of one size give images of one length in bytes.
inline std::string PythonPNG(int w, int h, bool cgbi = false, unsigned char red = 0x2a) {
  static std::mutex mu;
  static std::map<std::tuple<int, int, bool, unsigned char>, std::string> made;
  std::lock_guard lock(mu);
  if (auto it = made.find({w, h, cgbi, red}); it != made.end()) return it->second;
#ifdef _WIN32
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& d) {
    std::string td = type + d;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
    return be32(static_cast<uint32_t>(d.size())) + td + be32(static_cast<uint32_t>(crc));
  };
  std::string row(1, '\0');
  for (int i = 0; i < w; ++i) row += std::string{static_cast<char>(red), '\x6f', '\xdb'};
  std::string raw;
  for (int i = 0; i < h; ++i) raw += row;
  uLongf zn = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zn, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return {};
  z.resize(zn);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  if (cgbi) png += chunk("CgBI", std::string("\x50\x00\x20\x02", 4));
  png += chunk("IHDR", be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)) + std::string("\x08\x02\x00\x00\x00", 5));
  png += chunk("IDAT", z) + chunk("IEND", "");
  made[{w, h, cgbi, red}] = png;
  return png;
#endif
  std::string script =
      "import struct,sys,zlib\n"
      "w,h,cgbi,red=int(sys.argv[1]),int(sys.argv[2]),sys.argv[3]=='1',int(sys.argv[4])\n"
      "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "row=b'\\x00'+bytes([red,0x6f,0xdb])*w\n"
      "out=b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "if cgbi: out+=chunk(b'CgBI',b'\\x50\\x00\\x20\\x02')\n"
      "out+=chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))\n"
      "out+=chunk(b'IDAT',zlib.compress(row*h,9))+chunk(b'IEND',b'')\n"
      "sys.stdout.buffer.write(out)\n";
  std::string path = ::testing::TempDir() + "/png_writer_" + std::to_string(::getpid()) + ".py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  std::string cmd = "python3 " + path + " " + std::to_string(w) + " " + std::to_string(h) + (cgbi ? " 1 " : " 0 ") + std::to_string(red);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  std::remove(path.c_str());
  if (!out.empty()) made[{w, h, cgbi, red}] = out;
  return out;
}

}  // namespace vellumar::testutil
