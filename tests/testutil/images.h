// Images written by an independent encoder for tests: Python's zlib and
// struct put together a real PNG (signature, IHDR, IDAT, IEND with their
// CRCs), so a test never checks our header reader against our own writer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace vellumar::testutil {

// A w x h RGB PNG of one colour, as bytes; empty when python3 fails.
// With cgbi, a CgBI chunk comes before IHDR, as in Apple's optimised PNGs.
// Made once per size in a test process.
inline std::string PythonPNG(int w, int h, bool cgbi = false) {
  static std::mutex mu;
  static std::map<std::tuple<int, int, bool>, std::string> made;
  std::lock_guard lock(mu);
  if (auto it = made.find({w, h, cgbi}); it != made.end()) return it->second;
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
