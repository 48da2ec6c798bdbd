// The status command's terminal table: one line per tracked object, its columns aligned
// by code points, the message cut to the terminal's width, and the count line. Pure
// functions over rows (status/tracked_objects.h), thread-safe; nothing throws but
// allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "status/tracked_objects.h"

namespace rookwatchd::tools {

// The text as one line of a terminal: a control character (C0, DEL, C1) is shown as an
// escape (\n, \t, \r, \xNN, \u0085) so no value can move the cursor or restyle the
// terminal, and a byte that is not valid UTF-8 as \xNN.
std::string terminal_text(std::string_view text);

// How many columns UTF-8 text takes: its code points, as every table here counts them.
std::size_t text_width(std::string_view text);

// Blanks between two columns of a table.
inline constexpr std::size_t kColumnGap = 2;

// Appends `text`, then blanks up to `width` columns and the gap to the next column.
void pad_to(std::string& line, std::string_view text, std::size_t width);

// One row of a terminal table: its fixed columns, then the last one, which takes the
// rest of the line.
struct TableRow {
  std::vector<std::string> cells;
  std::string last;
};

// The header line and one line per row: each fixed cell cut to its column's `max` code
// points, each fixed column as wide as its widest cell (the header's included), the last
// column cut to what `width` leaves (at least `last_min`), no blanks at a line's end.
// Cells are shown as given: callers make them terminal text.
std::vector<std::string> layout_table(const std::vector<std::string>& header,
                                      const std::string& last_header,
                                      const std::vector<std::size_t>& max, std::size_t last_min,
                                      std::vector<TableRow> rows, std::size_t width);

// At most `width` code points of UTF-8 text, never splitting a sequence; a text cut
// short ends with "…" (one of the `width`).
std::string cut_to_width(std::string_view text, std::size_t width);

// The header and one line per object, in the order given (an empty value shows as "-"), `now` the
// unix time the ages are counted from, no line wider than `width` unless the fixed columns alone
// are.
std::vector<std::string> status_table(const std::vector<status::TrackedObject>& objects, double now,
                                      std::size_t width);

// "12 objects: 1 CRITICAL, 1 ERROR, 1 WARNING, 9 OK (3 shown)".
std::string count_line(const std::vector<status::TrackedObject>& all, std::size_t shown);

// The width to cut lines to: COLUMNS when it is a positive number, else the terminal's
// width when `fd` is one, else 80.
std::size_t terminal_width(int fd);

}  // namespace rookwatchd::tools
