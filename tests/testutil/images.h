// Images written by an independent encoder for tests: Python's zlib and
// struct put together a real PNG (signature, IHDR, IDAT, IEND with their
// CRCs), so a test never checks our header reader against our own writer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#ifdef _WIN32
#include <zlib.h>
#endif

namespace vellumar::testutil {

#ifdef _WIN32
// Under wine there is no python3: the same bytes the script below writes,
// put together with zlib, which is what Python's zlib module is.
inline std::string ZlibPNG(int w, int h, bool cgbi) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string td = type + data;
    uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
    return be32(static_cast<uint32_t>(data.size())) + td + be32(static_cast<uint32_t>(crc));
  };
  std::string row = std::string(1, '\0');
  for (int i = 0; i < w; ++i) row += "\x2a\x6f\xdb";
  std::string raw;
  for (int i = 0; i < h; ++i) raw += row;
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
    return "";
  packed.resize(size);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  if (cgbi) out += chunk("CgBI", std::string("\x50\x00\x20\x02", 4));
  out += chunk("IHDR", be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)) + std::string("\x08\x02\x00\x00\x00", 5));
  out += chunk("IDAT", packed) + chunk("IEND", "");
  return out;
}
#endif

// A w x h RGB PNG of one colour, as bytes; empty when python3 fails.
// With cgbi, a CgBI chunk comes before IHDR, as in Apple's optimised PNGs.
// Made once per size in a test process.
inline std::string PythonPNG(int w, int h, bool cgbi = false) {
  static std::mutex mu;
  static std::map<std::tuple<int, int, bool>, std::string> made;
  std::lock_guard lock(mu);
  if (auto it = made.find({w, h, cgbi}); it != made.end()) return it->second;
#ifdef _WIN32
  return made[{w, h, cgbi}] = ZlibPNG(w, h, cgbi);
#endif
  std::string script =
      "import struct,sys,zlib\n"
      "w,h,cgbi=int(sys.argv[1]),int(sys.argv[2]),sys.argv[3]=='1'\n"
      "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "row=b'\\x00'+b'\\x2a\\x6f\\xdb'*w\n"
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
  std::string cmd = "python3 " + path + " " + std::to_string(w) + " " + std::to_string(h) + (cgbi ? " 1" : " 0");
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  std::remove(path.c_str());
  if (!out.empty()) made[{w, h, cgbi}] = out;
  return out;
}

}  // namespace vellumar::testutil
