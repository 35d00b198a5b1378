/*
 * Turns the text into records in a single pass, with one index for the current byte and a line
 * number and line start kept to place errors. Each turn of the outer loop reads a record, each
 * turn of the loop inside it a field, quoted or bare. The first misplaced quote ends the read, and
 * the records gathered so far are dropped.
 */
#include "base/csv.h"

#include <fmt/format.h>

namespace vellumar::base {

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

Error parseError(int startLine, int line, size_t column, std::string_view what) {
  // The two lines differ once a quoted field has run over a line break.
  if (startLine != line)
    return Error::New(fmt::format("record on line {}; parse error on line {}, column {}: {}", startLine, line, column, what));
  return Error::New(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

}  // namespace

Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text, char sep) {
  std::vector<std::vector<std::string>> records;
  size_t i = 0;
  int line = 1;
  size_t lineStart = 0;  // offset of the current line's first byte
  while (i < text.size()) {
    if (text[i] == '\n') {  // empty line
      i++;
      line++;
      lineStart = i;
      continue;
    }
    int startLine = line;
    std::vector<std::string> record;
    for (;;) {
      std::string field;
      // A quote opens a quoted field only as its very first byte; after a leading space it is a
      // bare-quote error.
      if (i < text.size() && text[i] == '"') {
        i++;
        for (;;) {
          if (i >= text.size()) return parseError(startLine, line, i - lineStart + 1, kQuote);
          char c = text[i];
          if (c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            i++;
            // The index is already past the closing quote, so "a"b reports column 4, the b.
            // Columns count bytes from 1.
            if (i < text.size() && text[i] != sep && text[i] != '\n')
              return parseError(startLine, line, i - lineStart + 1, kQuote);
            break;
          }
          if (c == '\n') {
            line++;
            lineStart = i + 1;
          }
          field.push_back(c);
          i++;
        }
      } else {
        while (i < text.size() && text[i] != sep && text[i] != '\n') {
          if (text[i] == '"') return parseError(startLine, line, i - lineStart + 1, kBareQuote);
          field.push_back(text[i]);
          i++;
        }
      }
      record.push_back(std::move(field));
      // A separator promises another field even at the end of the text: "a," gives "a" and "".
      if (i < text.size() && text[i] == sep) {
        i++;
        continue;
      }
      break;
    }
    records.push_back(std::move(record));
    if (i < text.size() && text[i] == '\n') {
      i++;
      line++;
      lineStart = i;
    }
  }
  return records;
}

}  // namespace vellumar::base
