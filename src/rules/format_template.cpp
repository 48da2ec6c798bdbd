// Brace templates filled the way Python's str.format fills them (the contract is in the
// header). The parser and the number layout follow CPython's own steps one by one, so that
// the odd corners come out the same: zero padding that runs through group separators, "="
// alignment of "inf", the switch to exponent form of "g", the quote choice of repr.
//
// Speed: a template is parsed once per thread and kept (rules fill the same messages for
// every bucket), fields are looked up in the record's entry list without building keys,
// starting where the same field was found last time, numbers are converted into stack
// buffers (common fractions by exact integer arithmetic), and the output string is the only
// allocation unless a conversion, a spec holding fields or a padded fraction needs more.
#include "rules/format_template.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace rookwatchd {
namespace {

using Object = Value::object_t;
using std::int64_t;

[[noreturn]] void fail(const char* what) { throw TemplateError(what); }

// Lists and mappings nested deeper than this are not shown (Python's own JSON reader gives
// up near the same depth).
constexpr int kMaxNesting = 1000;

// Nested replacement fields: the template itself, then one level inside a format spec.
constexpr int kTemplateDepth = 2;

// ---------------------------------------------------------------------------------------
// Unicode tables, generated from Python's unicodedata (the same Unicode version as the
// interpreter whose behaviour we follow).

// First code point of every run of decimal digits 0-9 outside ASCII (Unicode 14.0.0).
constexpr std::array<char32_t, 65> kDigitZeros = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
    0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// Code points outside ASCII that a text representation escapes: the categories Cc, Cf, Cs,
// Co, Cn, Zl, Zp and Zs (Unicode 14.0.0), as inclusive ranges in ascending order.
constexpr std::array<std::pair<char32_t, char32_t>, 700> kUnprintable = {{
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x378, 0x379},     {0x380, 0x383},
    {0x38B, 0x38B},     {0x38D, 0x38D},     {0x3A2, 0x3A2},     {0x530, 0x530},
    {0x557, 0x558},     {0x58B, 0x58C},     {0x590, 0x590},     {0x5C8, 0x5CF},
    {0x5EB, 0x5EE},     {0x5F5, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70E, 0x70F},     {0x74B, 0x74C},     {0x7B2, 0x7BF},     {0x7FB, 0x7FC},
    {0x82E, 0x82F},     {0x83F, 0x83F},     {0x85C, 0x85D},     {0x85F, 0x85F},
    {0x86B, 0x86F},     {0x88F, 0x897},     {0x8E2, 0x8E2},     {0x984, 0x984},
    {0x98D, 0x98E},     {0x991, 0x992},     {0x9A9, 0x9A9},     {0x9B1, 0x9B1},
    {0x9B3, 0x9B5},     {0x9BA, 0x9BB},     {0x9C5, 0x9C6},     {0x9C9, 0x9CA},
    {0x9CF, 0x9D6},     {0x9D8, 0x9DB},     {0x9DE, 0x9DE},     {0x9E4, 0x9E5},
    {0x9FF, 0xA00},     {0xA04, 0xA04},     {0xA0B, 0xA0E},     {0xA11, 0xA12},
    {0xA29, 0xA29},     {0xA31, 0xA31},     {0xA34, 0xA34},     {0xA37, 0xA37},
    {0xA3A, 0xA3B},     {0xA3D, 0xA3D},     {0xA43, 0xA46},     {0xA49, 0xA4A},
    {0xA4E, 0xA50},     {0xA52, 0xA58},     {0xA5D, 0xA5D},     {0xA5F, 0xA65},
    {0xA77, 0xA80},     {0xA84, 0xA84},     {0xA8E, 0xA8E},     {0xA92, 0xA92},
    {0xAA9, 0xAA9},     {0xAB1, 0xAB1},     {0xAB4, 0xAB4},     {0xABA, 0xABB},
    {0xAC6, 0xAC6},     {0xACA, 0xACA},     {0xACE, 0xACF},     {0xAD1, 0xADF},
    {0xAE4, 0xAE5},     {0xAF2, 0xAF8},     {0xB00, 0xB00},     {0xB04, 0xB04},
    {0xB0D, 0xB0E},     {0xB11, 0xB12},     {0xB29, 0xB29},     {0xB31, 0xB31},
    {0xB34, 0xB34},     {0xB3A, 0xB3B},     {0xB45, 0xB46},     {0xB49, 0xB4A},
    {0xB4E, 0xB54},     {0xB58, 0xB5B},     {0xB5E, 0xB5E},     {0xB64, 0xB65},
    {0xB78, 0xB81},     {0xB84, 0xB84},     {0xB8B, 0xB8D},     {0xB91, 0xB91},
    {0xB96, 0xB98},     {0xB9B, 0xB9B},     {0xB9D, 0xB9D},     {0xBA0, 0xBA2},
    {0xBA5, 0xBA7},     {0xBAB, 0xBAD},     {0xBBA, 0xBBD},     {0xBC3, 0xBC5},
    {0xBC9, 0xBC9},     {0xBCE, 0xBCF},     {0xBD1, 0xBD6},     {0xBD8, 0xBE5},
    {0xBFB, 0xBFF},     {0xC0D, 0xC0D},     {0xC11, 0xC11},     {0xC29, 0xC29},
    {0xC3A, 0xC3B},     {0xC45, 0xC45},     {0xC49, 0xC49},     {0xC4E, 0xC54},
    {0xC57, 0xC57},     {0xC5B, 0xC5C},     {0xC5E, 0xC5F},     {0xC64, 0xC65},
    {0xC70, 0xC76},     {0xC8D, 0xC8D},     {0xC91, 0xC91},     {0xCA9, 0xCA9},
    {0xCB4, 0xCB4},     {0xCBA, 0xCBB},     {0xCC5, 0xCC5},     {0xCC9, 0xCC9},
    {0xCCE, 0xCD4},     {0xCD7, 0xCDC},     {0xCDF, 0xCDF},     {0xCE4, 0xCE5},
    {0xCF0, 0xCF0},     {0xCF3, 0xCFF},     {0xD0D, 0xD0D},     {0xD11, 0xD11},
    {0xD45, 0xD45},     {0xD49, 0xD49},     {0xD50, 0xD53},     {0xD64, 0xD65},
    {0xD80, 0xD80},     {0xD84, 0xD84},     {0xD97, 0xD99},     {0xDB2, 0xDB2},
    {0xDBC, 0xDBC},     {0xDBE, 0xDBF},     {0xDC7, 0xDC9},     {0xDCB, 0xDCE},
    {0xDD5, 0xDD5},     {0xDD7, 0xDD7},     {0xDE0, 0xDE5},     {0xDF0, 0xDF1},
    {0xDF5, 0xE00},     {0xE3B, 0xE3E},     {0xE5C, 0xE80},     {0xE83, 0xE83},
    {0xE85, 0xE85},     {0xE8B, 0xE8B},     {0xEA4, 0xEA4},     {0xEA6, 0xEA6},
    {0xEBE, 0xEBF},     {0xEC5, 0xEC5},     {0xEC7, 0xEC7},     {0xECE, 0xECF},
    {0xEDA, 0xEDB},     {0xEE0, 0xEFF},     {0xF48, 0xF48},     {0xF6D, 0xF70},
    {0xF98, 0xF98},     {0xFBD, 0xFBD},     {0xFCD, 0xFCD},     {0xFDB, 0xFFF},
    {0x10C6, 0x10C6},   {0x10C8, 0x10CC},   {0x10CE, 0x10CF},   {0x1249, 0x1249},
    {0x124E, 0x124F},   {0x1257, 0x1257},   {0x1259, 0x1259},   {0x125E, 0x125F},
    {0x1289, 0x1289},   {0x128E, 0x128F},   {0x12B1, 0x12B1},   {0x12B6, 0x12B7},
    {0x12BF, 0x12BF},   {0x12C1, 0x12C1},   {0x12C6, 0x12C7},   {0x12D7, 0x12D7},
    {0x1311, 0x1311},   {0x1316, 0x1317},   {0x135B, 0x135C},   {0x137D, 0x137F},
    {0x139A, 0x139F},   {0x13F6, 0x13F7},   {0x13FE, 0x13FF},   {0x1680, 0x1680},
    {0x169D, 0x169F},   {0x16F9, 0x16FF},   {0x1716, 0x171E},   {0x1737, 0x173F},
    {0x1754, 0x175F},   {0x176D, 0x176D},   {0x1771, 0x1771},   {0x1774, 0x177F},
    {0x17DE, 0x17DF},   {0x17EA, 0x17EF},   {0x17FA, 0x17FF},   {0x180E, 0x180E},
    {0x181A, 0x181F},   {0x1879, 0x187F},   {0x18AB, 0x18AF},   {0x18F6, 0x18FF},
    {0x191F, 0x191F},   {0x192C, 0x192F},   {0x193C, 0x193F},   {0x1941, 0x1943},
    {0x196E, 0x196F},   {0x1975, 0x197F},   {0x19AC, 0x19AF},   {0x19CA, 0x19CF},
    {0x19DB, 0x19DD},   {0x1A1C, 0x1A1D},   {0x1A5F, 0x1A5F},   {0x1A7D, 0x1A7E},
    {0x1A8A, 0x1A8F},   {0x1A9A, 0x1A9F},   {0x1AAE, 0x1AAF},   {0x1ACF, 0x1AFF},
    {0x1B4D, 0x1B4F},   {0x1B7F, 0x1B7F},   {0x1BF4, 0x1BFB},   {0x1C38, 0x1C3A},
    {0x1C4A, 0x1C4C},   {0x1C89, 0x1C8F},   {0x1CBB, 0x1CBC},   {0x1CC8, 0x1CCF},
    {0x1CFB, 0x1CFF},   {0x1F16, 0x1F17},   {0x1F1E, 0x1F1F},   {0x1F46, 0x1F47},
    {0x1F4E, 0x1F4F},   {0x1F58, 0x1F58},   {0x1F5A, 0x1F5A},   {0x1F5C, 0x1F5C},
    {0x1F5E, 0x1F5E},   {0x1F7E, 0x1F7F},   {0x1FB5, 0x1FB5},   {0x1FC5, 0x1FC5},
    {0x1FD4, 0x1FD5},   {0x1FDC, 0x1FDC},   {0x1FF0, 0x1FF1},   {0x1FF5, 0x1FF5},
    {0x1FFF, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x2072, 0x2073},
    {0x208F, 0x208F},   {0x209D, 0x209F},   {0x20C1, 0x20CF},   {0x20F1, 0x20FF},
    {0x218C, 0x218F},   {0x2427, 0x243F},   {0x244B, 0x245F},   {0x2B74, 0x2B75},
    {0x2B96, 0x2B96},   {0x2CF4, 0x2CF8},   {0x2D26, 0x2D26},   {0x2D28, 0x2D2C},
    {0x2D2E, 0x2D2F},   {0x2D68, 0x2D6E},   {0x2D71, 0x2D7E},   {0x2D97, 0x2D9F},
    {0x2DA7, 0x2DA7},   {0x2DAF, 0x2DAF},   {0x2DB7, 0x2DB7},   {0x2DBF, 0x2DBF},
    {0x2DC7, 0x2DC7},   {0x2DCF, 0x2DCF},   {0x2DD7, 0x2DD7},   {0x2DDF, 0x2DDF},
    {0x2E5E, 0x2E7F},   {0x2E9A, 0x2E9A},   {0x2EF4, 0x2EFF},   {0x2FD6, 0x2FEF},
    {0x2FFC, 0x3000},   {0x3040, 0x3040},   {0x3097, 0x3098},   {0x3100, 0x3104},
    {0x3130, 0x3130},   {0x318F, 0x318F},   {0x31E4, 0x31EF},   {0x321F, 0x321F},
    {0xA48D, 0xA48F},   {0xA4C7, 0xA4CF},   {0xA62C, 0xA63F},   {0xA6F8, 0xA6FF},
    {0xA7CB, 0xA7CF},   {0xA7D2, 0xA7D2},   {0xA7D4, 0xA7D4},   {0xA7DA, 0xA7F1},
    {0xA82D, 0xA82F},   {0xA83A, 0xA83F},   {0xA878, 0xA87F},   {0xA8C6, 0xA8CD},
    {0xA8DA, 0xA8DF},   {0xA954, 0xA95E},   {0xA97D, 0xA97F},   {0xA9CE, 0xA9CE},
    {0xA9DA, 0xA9DD},   {0xA9FF, 0xA9FF},   {0xAA37, 0xAA3F},   {0xAA4E, 0xAA4F},
    {0xAA5A, 0xAA5B},   {0xAAC3, 0xAADA},   {0xAAF7, 0xAB00},   {0xAB07, 0xAB08},
    {0xAB0F, 0xAB10},   {0xAB17, 0xAB1F},   {0xAB27, 0xAB27},   {0xAB2F, 0xAB2F},
    {0xAB6C, 0xAB6F},   {0xABEE, 0xABEF},   {0xABFA, 0xABFF},   {0xD7A4, 0xD7AF},
    {0xD7C7, 0xD7CA},   {0xD7FC, 0xF8FF},   {0xFA6E, 0xFA6F},   {0xFADA, 0xFAFF},
    {0xFB07, 0xFB12},   {0xFB18, 0xFB1C},   {0xFB37, 0xFB37},   {0xFB3D, 0xFB3D},
    {0xFB3F, 0xFB3F},   {0xFB42, 0xFB42},   {0xFB45, 0xFB45},   {0xFBC3, 0xFBD2},
    {0xFD90, 0xFD91},   {0xFDC8, 0xFDCE},   {0xFDD0, 0xFDEF},   {0xFE1A, 0xFE1F},
    {0xFE53, 0xFE53},   {0xFE67, 0xFE67},   {0xFE6C, 0xFE6F},   {0xFE75, 0xFE75},
    {0xFEFD, 0xFF00},   {0xFFBF, 0xFFC1},   {0xFFC8, 0xFFC9},   {0xFFD0, 0xFFD1},
    {0xFFD8, 0xFFD9},   {0xFFDD, 0xFFDF},   {0xFFE7, 0xFFE7},   {0xFFEF, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x1000C, 0x1000C}, {0x10027, 0x10027}, {0x1003B, 0x1003B},
    {0x1003E, 0x1003E}, {0x1004E, 0x1004F}, {0x1005E, 0x1007F}, {0x100FB, 0x100FF},
    {0x10103, 0x10106}, {0x10134, 0x10136}, {0x1018F, 0x1018F}, {0x1019D, 0x1019F},
    {0x101A1, 0x101CF}, {0x101FE, 0x1027F}, {0x1029D, 0x1029F}, {0x102D1, 0x102DF},
    {0x102FC, 0x102FF}, {0x10324, 0x1032C}, {0x1034B, 0x1034F}, {0x1037B, 0x1037F},
    {0x1039E, 0x1039E}, {0x103C4, 0x103C7}, {0x103D6, 0x103FF}, {0x1049E, 0x1049F},
    {0x104AA, 0x104AF}, {0x104D4, 0x104D7}, {0x104FC, 0x104FF}, {0x10528, 0x1052F},
    {0x10564, 0x1056E}, {0x1057B, 0x1057B}, {0x1058B, 0x1058B}, {0x10593, 0x10593},
    {0x10596, 0x10596}, {0x105A2, 0x105A2}, {0x105B2, 0x105B2}, {0x105BA, 0x105BA},
    {0x105BD, 0x105FF}, {0x10737, 0x1073F}, {0x10756, 0x1075F}, {0x10768, 0x1077F},
    {0x10786, 0x10786}, {0x107B1, 0x107B1}, {0x107BB, 0x107FF}, {0x10806, 0x10807},
    {0x10809, 0x10809}, {0x10836, 0x10836}, {0x10839, 0x1083B}, {0x1083D, 0x1083E},
    {0x10856, 0x10856}, {0x1089F, 0x108A6}, {0x108B0, 0x108DF}, {0x108F3, 0x108F3},
    {0x108F6, 0x108FA}, {0x1091C, 0x1091E}, {0x1093A, 0x1093E}, {0x10940, 0x1097F},
    {0x109B8, 0x109BB}, {0x109D0, 0x109D1}, {0x10A04, 0x10A04}, {0x10A07, 0x10A0B},
    {0x10A14, 0x10A14}, {0x10A18, 0x10A18}, {0x10A36, 0x10A37}, {0x10A3B, 0x10A3E},
    {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F}, {0x10AA0, 0x10ABF}, {0x10AE7, 0x10AEA},
    {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38}, {0x10B56, 0x10B57}, {0x10B73, 0x10B77},
    {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8}, {0x10BB0, 0x10BFF}, {0x10C49, 0x10C7F},
    {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9}, {0x10D28, 0x10D2F}, {0x10D3A, 0x10E5F},
    {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAA}, {0x10EAE, 0x10EAF}, {0x10EB2, 0x10EFF},
    {0x10F28, 0x10F2F}, {0x10F5A, 0x10F6F}, {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF},
    {0x10FF7, 0x10FFF}, {0x1104E, 0x11051}, {0x11076, 0x1107E}, {0x110BD, 0x110BD},
    {0x110C3, 0x110CF}, {0x110E9, 0x110EF}, {0x110FA, 0x110FF}, {0x11135, 0x11135},
    {0x11148, 0x1114F}, {0x11177, 0x1117F}, {0x111E0, 0x111E0}, {0x111F5, 0x111FF},
    {0x11212, 0x11212}, {0x1123F, 0x1127F}, {0x11287, 0x11287}, {0x11289, 0x11289},
    {0x1128E, 0x1128E}, {0x1129E, 0x1129E}, {0x112AA, 0x112AF}, {0x112EB, 0x112EF},
    {0x112FA, 0x112FF}, {0x11304, 0x11304}, {0x1130D, 0x1130E}, {0x11311, 0x11312},
    {0x11329, 0x11329}, {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133A, 0x1133A},
    {0x11345, 0x11346}, {0x11349, 0x1134A}, {0x1134E, 0x1134F}, {0x11351, 0x11356},
    {0x11358, 0x1135C}, {0x11364, 0x11365}, {0x1136D, 0x1136F}, {0x11375, 0x113FF},
    {0x1145C, 0x1145C}, {0x11462, 0x1147F}, {0x114C8, 0x114CF}, {0x114DA, 0x1157F},
    {0x115B6, 0x115B7}, {0x115DE, 0x115FF}, {0x11645, 0x1164F}, {0x1165A, 0x1165F},
    {0x1166D, 0x1167F}, {0x116BA, 0x116BF}, {0x116CA, 0x116FF}, {0x1171B, 0x1171C},
    {0x1172C, 0x1172F}, {0x11747, 0x117FF}, {0x1183C, 0x1189F}, {0x118F3, 0x118FE},
    {0x11907, 0x11908}, {0x1190A, 0x1190B}, {0x11914, 0x11914}, {0x11917, 0x11917},
    {0x11936, 0x11936}, {0x11939, 0x1193A}, {0x11947, 0x1194F}, {0x1195A, 0x1199F},
    {0x119A8, 0x119A9}, {0x119D8, 0x119D9}, {0x119E5, 0x119FF}, {0x11A48, 0x11A4F},
    {0x11AA3, 0x11AAF}, {0x11AF9, 0x11BFF}, {0x11C09, 0x11C09}, {0x11C37, 0x11C37},
    {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F}, {0x11C90, 0x11C91}, {0x11CA8, 0x11CA8},
    {0x11CB7, 0x11CFF}, {0x11D07, 0x11D07}, {0x11D0A, 0x11D0A}, {0x11D37, 0x11D39},
    {0x11D3B, 0x11D3B}, {0x11D3E, 0x11D3E}, {0x11D48, 0x11D4F}, {0x11D5A, 0x11D5F},
    {0x11D66, 0x11D66}, {0x11D69, 0x11D69}, {0x11D8F, 0x11D8F}, {0x11D92, 0x11D92},
    {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF}, {0x11EF9, 0x11FAF}, {0x11FB1, 0x11FBF},
    {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF}, {0x1246F, 0x1246F}, {0x12475, 0x1247F},
    {0x12544, 0x12F8F}, {0x12FF3, 0x12FFF}, {0x1342F, 0x143FF}, {0x14647, 0x167FF},
    {0x16A39, 0x16A3F}, {0x16A5F, 0x16A5F}, {0x16A6A, 0x16A6D}, {0x16ABF, 0x16ABF},
    {0x16ACA, 0x16ACF}, {0x16AEE, 0x16AEF}, {0x16AF6, 0x16AFF}, {0x16B46, 0x16B4F},
    {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62}, {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F},
    {0x16E9B, 0x16EFF}, {0x16F4B, 0x16F4E}, {0x16F88, 0x16F8E}, {0x16FA0, 0x16FDF},
    {0x16FE5, 0x16FEF}, {0x16FF2, 0x16FFF}, {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF},
    {0x18D09, 0x1AFEF}, {0x1AFF4, 0x1AFF4}, {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF},
    {0x1B123, 0x1B14F}, {0x1B153, 0x1B163}, {0x1B168, 0x1B16F}, {0x1B2FC, 0x1BBFF},
    {0x1BC6B, 0x1BC6F}, {0x1BC7D, 0x1BC7F}, {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B},
    {0x1BCA0, 0x1CEFF}, {0x1CF2E, 0x1CF2F}, {0x1CF47, 0x1CF4F}, {0x1CFC4, 0x1CFFF},
    {0x1D0F6, 0x1D0FF}, {0x1D127, 0x1D128}, {0x1D173, 0x1D17A}, {0x1D1EB, 0x1D1FF},
    {0x1D246, 0x1D2DF}, {0x1D2F4, 0x1D2FF}, {0x1D357, 0x1D35F}, {0x1D379, 0x1D3FF},
    {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D}, {0x1D4A0, 0x1D4A1}, {0x1D4A3, 0x1D4A4},
    {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD}, {0x1D4BA, 0x1D4BA}, {0x1D4BC, 0x1D4BC},
    {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506}, {0x1D50B, 0x1D50C}, {0x1D515, 0x1D515},
    {0x1D51D, 0x1D51D}, {0x1D53A, 0x1D53A}, {0x1D53F, 0x1D53F}, {0x1D545, 0x1D545},
    {0x1D547, 0x1D549}, {0x1D551, 0x1D551}, {0x1D6A6, 0x1D6A7}, {0x1D7CC, 0x1D7CD},
    {0x1DA8C, 0x1DA9A}, {0x1DAA0, 0x1DAA0}, {0x1DAB0, 0x1DEFF}, {0x1DF1F, 0x1DFFF},
    {0x1E007, 0x1E007}, {0x1E019, 0x1E01A}, {0x1E022, 0x1E022}, {0x1E025, 0x1E025},
    {0x1E02B, 0x1E0FF}, {0x1E12D, 0x1E12F}, {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D},
    {0x1E150, 0x1E28F}, {0x1E2AF, 0x1E2BF}, {0x1E2FA, 0x1E2FE}, {0x1E300, 0x1E7DF},
    {0x1E7E7, 0x1E7E7}, {0x1E7EC, 0x1E7EC}, {0x1E7EF, 0x1E7EF}, {0x1E7FF, 0x1E7FF},
    {0x1E8C5, 0x1E8C6}, {0x1E8D7, 0x1E8FF}, {0x1E94C, 0x1E94F}, {0x1E95A, 0x1E95D},
    {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00}, {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04},
    {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23}, {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28},
    {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38}, {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41},
    {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48}, {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C},
    {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53}, {0x1EE55, 0x1EE56}, {0x1EE58, 0x1EE58},
    {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C}, {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60},
    {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66}, {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73},
    {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D}, {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A},
    {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4}, {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF},
    {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F}, {0x1F094, 0x1F09F}, {0x1F0AF, 0x1F0B0},
    {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0}, {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5},
    {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F},
    {0x1F266, 0x1F2FF}, {0x1F6D8, 0x1F6DC}, {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF},
    {0x1F774, 0x1F77F}, {0x1F7D9, 0x1F7DF}, {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF},
    {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F},
    {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF}, {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F},
    {0x1FA75, 0x1FA77}, {0x1FA7D, 0x1FA7F}, {0x1FA87, 0x1FA8F}, {0x1FAAD, 0x1FAAF},
    {0x1FABB, 0x1FABF}, {0x1FAC6, 0x1FACF}, {0x1FADA, 0x1FADF}, {0x1FAE8, 0x1FAEF},
    {0x1FAF7, 0x1FAFF}, {0x1FB93, 0x1FB93}, {0x1FBCB, 0x1FBEF}, {0x1FBFA, 0x1FFFF},
    {0x2A6E0, 0x2A6FF}, {0x2B739, 0x2B73F}, {0x2B81E, 0x2B81F}, {0x2CEA2, 0x2CEAF},
    {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0xE00FF}, {0xE01F0, 0x10FFFF},
}};

// ---------------------------------------------------------------------------------------
// UTF-8

struct Char {
  char32_t code;     // the code point, or for a stray byte the byte value
  std::size_t size;  // bytes taken
  bool stray;        // a byte that does not start a valid UTF-8 sequence
};

Char decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, false};
  std::size_t tail = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    tail = 1;
    code = b0 & 0x1Fu;
    smallest = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    tail = 2;
    code = b0 & 0x0Fu;
    smallest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    tail = 3;
    code = b0 & 0x07u;
    smallest = 0x10000;
  } else {
    return {b0, 1, true};
  }
  if (s.size() - i <= tail) return {b0, 1, true};
  for (std::size_t k = 1; k <= tail; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return {b0, 1, true};
    code = (code << 6) | (b & 0x3Fu);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {b0, 1, true};
  }
  return {code, tail + 1, false};
}

int64_t count_chars(std::string_view s) {
  int64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_at(s, i).size;
  }
  return n;
}

// Byte offset of character number `index`; s.size() when the text is shorter.
std::size_t char_offset(std::string_view s, int64_t index) {
  std::size_t i = 0;
  for (; i < s.size() && index > 0; --index) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_at(s, i).size;
  }
  return i;
}

// Writes the UTF-8 bytes of a code point (not a surrogate) to `buf`; returns how many.
std::size_t encode_utf8(char32_t c, char* buf) {
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (c >> 18));
  buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The value of a decimal digit of any script, or -1. Python reads widths, precisions and
// numeric field names with every script's digits.
int decimal_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < kDigitZeros.front()) return -1;
  const auto* it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  const char32_t zero = *(it - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

bool is_printable(char32_t c) {
  const auto* it = std::upper_bound(
      kUnprintable.begin(), kUnprintable.end(), c,
      [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
  return it == kUnprintable.begin() || c > (it - 1)->second;
}

// Reads decimal digits (any script) at `pos` into `value`; returns how many were read.
// Python keeps these in a signed machine word and refuses more.
int64_t read_number(std::string_view s, std::size_t& pos, int64_t& value) {
  int64_t digits = 0;
  value = 0;
  while (pos < s.size()) {
    int d = -1;
    std::size_t size = 1;
    const char b = s[pos];
    if (b >= '0' && b <= '9') {
      d = b - '0';
    } else if (static_cast<unsigned char>(b) >= 0x80) {
      const Char c = decode_at(s, pos);
      d = c.stray ? -1 : decimal_value(c.code);
      size = c.size;
    }
    if (d < 0) break;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (value >= kMax / 10 && value > (kMax - d) / 10) {
      fail("Too many decimal digits in format string");
    }
    value = value * 10 + d;
    pos += size;
    ++digits;
  }
  return digits;
}

// A whole text of decimal digits as a number; -1 when it holds anything else.
inline int64_t digits_value(std::string_view s) {
  if (s.empty() || (static_cast<unsigned char>(s[0]) < 0x80 && (s[0] < '0' || s[0] > '9'))) {
    return -1;
  }
  std::size_t pos = 0;
  int64_t value = 0;
  if (read_number(s, pos, value) == 0 || pos != s.size()) return -1;
  return value;
}

// ---------------------------------------------------------------------------------------
// Plain renderings: str(), repr() and ascii() of the Python value.

void append_hex_escape(std::string& out, char kind, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xFu];
}

void append_text_repr(std::string& out, std::string_view text, bool ascii_only) {
  bool single = false;
  bool dbl = false;
  for (char c : text) {
    single = single || c == '\'';
    dbl = dbl || c == '"';
  }
  const char quote = single && !dbl ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    const Char ch = decode_at(text, i);
    const std::string_view bytes = text.substr(i, ch.size);
    i += ch.size;
    const char32_t c = ch.code;
    if (ch.stray) {
      // How Python shows a byte it could not decode (surrogateescape).
      append_hex_escape(out, 'u', 0xDC00 + c, 4);
    } else if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c == 0x7F) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c < 0x7F || (!ascii_only && is_printable(c))) {
      out += bytes;
    } else if (c <= 0xFF) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_hex_escape(out, 'u', c, 4);
    } else {
      append_hex_escape(out, 'U', c, 8);
    }
  }
  out += quote;
}

// Scalars of a value whose kind the caller has checked.
std::int64_t int_of(const Value& v) { return v.get_ref<const Value::number_integer_t&>(); }
std::uint64_t unsigned_of(const Value& v) { return v.get_ref<const Value::number_unsigned_t&>(); }
double float_of(const Value& v) { return v.get_ref<const Value::number_float_t&>(); }
bool bool_of(const Value& v) { return v.get_ref<const Value::boolean_t&>(); }

template <typename Int>
void append_decimal(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_float_text(std::string& out, double d, char code, int64_t precision, bool upper,
                       bool alternate, bool add_dot_0, bool no_neg_0);

void append_float_repr(std::string& out, double d) {
  append_float_text(out, d, 'r', 0, false, false, true, false);
}

void append_repr(std::string& out, const Value& v, bool ascii_only, int nesting);

// str() of a value; text, numbers, booleans and null are the same under repr() except text.
void append_default(std::string& out, const Value& v, int nesting) {
  switch (v.type()) {
    case Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Value::value_t::number_integer: append_decimal(out, int_of(v)); return;
    case Value::value_t::number_unsigned: append_decimal(out, unsigned_of(v)); return;
    case Value::value_t::number_float: append_float_repr(out, float_of(v)); return;
    case Value::value_t::boolean: out += bool_of(v) ? "True" : "False"; return;
    case Value::value_t::null: out += "None"; return;
    case Value::value_t::array:
    case Value::value_t::object: append_repr(out, v, false, nesting); return;
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  fail("binary values cannot be shown in a template");
}

void append_repr(std::string& out, const Value& v, bool ascii_only, int nesting) {
  if (nesting > kMaxNesting) fail("value nested too deeply to be shown");
  switch (v.type()) {
    case Value::value_t::string:
      append_text_repr(out, v.get_ref<const std::string&>(), ascii_only);
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item, ascii_only, nesting + 1);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Object&>()) {
        if (!first) out += ", ";
        first = false;
        append_text_repr(out, key, ascii_only);
        out += ": ";
        append_repr(out, item, ascii_only, nesting + 1);
      }
      out += '}';
      return;
    }
    default: append_default(out, v, nesting); return;
  }
}

// ---------------------------------------------------------------------------------------
// Fractions as text: CPython's float formatting core. The digits come from an exact,
// correctly rounded conversion (round half to even on the binary value, as Python's dtoa),
// then are laid out as 'e', 'f', 'g' or 'r' (shortest round trip).

// The digits of |d| with no leading or trailing zeros ("0" for zero) and decpt, the place
// of the decimal point counted from the first digit.
struct FloatDigits {
  // Fixed form needs at most 309 integer digits and 1100 fraction digits (every double is
  // exact within 1074); the significant form at most 800 digits (exact within 767).
  char buf[1536];
  std::string_view digits;
  int64_t decpt = 0;
};

enum class DigitMode { kShortest, kSignificant, kFixed };

void strip_trailing_zeros(FloatDigits& f) {
  while (!f.digits.empty() && f.digits.back() == '0') f.digits.remove_suffix(1);
}

void scientific_digits(FloatDigits& f, const char* end) {
  // "D[.DDD]e±X": join the digits over the point, in place.
  const char* e = std::find(static_cast<const char*>(f.buf), end, 'e');
  std::size_t n = 1;
  if (f.buf[1] == '.') {
    std::memmove(f.buf + 1, f.buf + 2, static_cast<std::size_t>(e - f.buf - 2));
    n = static_cast<std::size_t>(e - f.buf - 1);
  }
  int exp10 = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp10);
  f.digits = std::string_view(f.buf, n);
  f.decpt = exp10 + 1;
  strip_trailing_zeros(f);
  if (f.digits.empty()) {  // zero
    f.digits = std::string_view(f.buf, 1);
    f.decpt = 1;
  }
}

__extension__ using Uint128 = unsigned __int128;

// 10^0 to 10^19, every power of ten a 64-bit word holds.
constexpr auto kPow10 = [] {
  std::array<std::uint64_t, 20> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

// |d| = mantissa * 2^exp2, with the implicit bit; false for zero and subnormals.
bool split_double(double magnitude, std::uint64_t& mantissa, int& exp2) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto biased = static_cast<int>(bits >> 52);
  if (biased == 0) return false;
  mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  exp2 = biased - 1075;
  return true;
}

// Writes q in decimal to buf; returns the end.
char* write_decimal(char* buf, char* end, Uint128 q) {
  if (q <= std::numeric_limits<std::uint64_t>::max()) {
    return std::to_chars(buf, end, static_cast<std::uint64_t>(q)).ptr;
  }
  char* p = std::to_chars(buf, end, static_cast<std::uint64_t>(q / kPow10[19])).ptr;
  const auto low = static_cast<std::uint64_t>(q % kPow10[19]);
  char* const low_end = p + 19;
  const auto written = std::to_chars(p, end, low).ptr - p;
  std::memmove(low_end - written, p, static_cast<std::size_t>(written));
  std::memset(p, '0', static_cast<std::size_t>(19 - written));
  return low_end;
}

// The shortest digits by exact integer arithmetic, for values from about 1e-20 to 2^53 (the
// general conversion costs several times more). For k = 0, 1, ... fraction digits, the
// integers N with N / 10^k inside the interval of reals that read back as |d| are the
// candidates; the first k that has one gives the shortest digits, and of its candidates the
// one nearest |d| (ties to even) is Python's. Returns false outside that range.
bool shortest_digits_fast(double magnitude, FloatDigits& f) {
  std::uint64_t mantissa = 0;
  int exp2 = 0;
  if (!split_double(magnitude, mantissa, exp2) || exp2 > 0 || exp2 < -120) return false;
  // In units of 2^(exp2 - 2): |d| is 4m, the interval reaches 2 units up and 2 down (1 down
  // when m is a power of two, whose lower neighbour is nearer). Its ends read back as |d|
  // when m is even (ties go to even).
  const bool even = (mantissa & 1) == 0;
  const std::uint64_t down = mantissa == (std::uint64_t{1} << 52) ? 1 : 2;
  const int shift = 2 - exp2;
  const Uint128 mask = (static_cast<Uint128>(1) << shift) - 1;
  const Uint128 half = static_cast<Uint128>(1) << (shift - 1);
  for (int k = 0; k <= 19; ++k) {
    const Uint128 value = static_cast<Uint128>(4 * mantissa) * kPow10[k];
    const Uint128 lower = static_cast<Uint128>(4 * mantissa - down) * kPow10[k];
    const Uint128 upper = static_cast<Uint128>(4 * mantissa + 2) * kPow10[k];
    const Uint128 lo = (lower >> shift) + ((lower & mask) != 0 || !even ? 1 : 0);
    Uint128 hi = upper >> shift;
    if ((upper & mask) == 0 && !even) {
      if (hi == 0) continue;
      --hi;
    }
    if (lo > hi) continue;
    Uint128 q = value >> shift;
    const Uint128 rest = value & mask;
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    q = std::clamp(q, lo, hi);
    const char* end = write_decimal(f.buf, f.buf + sizeof f.buf, q);
    f.digits = std::string_view(f.buf, static_cast<std::size_t>(end - f.buf));
    f.decpt = static_cast<int64_t>(f.digits.size()) - k;
    strip_trailing_zeros(f);
    return true;
  }
  return false;
}

// The fixed form by exact integer arithmetic, for the precisions and magnitudes alert
// messages use (about three times faster than the general conversion): |d| = m * 2^e, so
// |d| * 10^precision = m * 10^precision * 2^e, rounded half to even on the remainder.
// Returns false when the numbers would not fit in 128 bits.
bool fixed_digits_fast(double magnitude, int64_t precision, FloatDigits& f) {
  if (precision > 17 || magnitude == 0) return false;
  std::uint64_t mantissa = 0;
  int exp2 = 0;
  if (!split_double(magnitude, mantissa, exp2) || exp2 < -70 || exp2 > 10) return false;
  // mantissa * 10^17 < 2^110; shifted left by at most 10 it stays below 2^120.
  const Uint128 scaled = static_cast<Uint128>(mantissa) * kPow10[precision];
  Uint128 q = 0;
  if (exp2 >= 0) {
    q = scaled << exp2;
  } else {
    const int shift = -exp2;
    q = scaled >> shift;
    const Uint128 rest = scaled - (q << shift);
    const Uint128 half = static_cast<Uint128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  if (q == 0) {
    f.digits = {};
    f.decpt = -precision;
    return true;
  }
  const char* end = write_decimal(f.buf, f.buf + sizeof f.buf, q);
  f.digits = std::string_view(f.buf, static_cast<std::size_t>(end - f.buf));
  f.decpt = static_cast<int64_t>(f.digits.size()) - precision;
  strip_trailing_zeros(f);
  return true;
}

void float_digits(double magnitude, DigitMode mode, int64_t ndigits, FloatDigits& f) {
  char* const end = f.buf + sizeof f.buf;
  switch (mode) {
    case DigitMode::kShortest: {
      if (shortest_digits_fast(magnitude, f)) return;
      const auto res = std::to_chars(f.buf, end, magnitude, std::chars_format::scientific);
      scientific_digits(f, res.ptr);
      return;
    }
    case DigitMode::kSignificant: {
      const int wanted = static_cast<int>(std::clamp<int64_t>(ndigits, 1, 800));
      const auto res =
          std::to_chars(f.buf, end, magnitude, std::chars_format::scientific, wanted - 1);
      scientific_digits(f, res.ptr);
      return;
    }
    case DigitMode::kFixed: {
      if (fixed_digits_fast(magnitude, ndigits, f)) return;
      const int wanted = static_cast<int>(std::min<int64_t>(ndigits, 1100));
      const auto res = std::to_chars(f.buf, end, magnitude, std::chars_format::fixed, wanted);
      char* point = std::find(f.buf, res.ptr, '.');
      int64_t decpt = point - f.buf;
      std::size_t n = static_cast<std::size_t>(res.ptr - f.buf);
      if (point != res.ptr) {
        std::memmove(point, point + 1, static_cast<std::size_t>(res.ptr - point - 1));
        --n;
      }
      f.digits = std::string_view(f.buf, n);
      while (!f.digits.empty() && f.digits.front() == '0') {
        f.digits.remove_prefix(1);
        --decpt;
      }
      strip_trailing_zeros(f);
      // Nothing left: the value rounds to zero at this precision.
      f.decpt = f.digits.empty() ? -ndigits : decpt;
      return;
    }
  }
}

// CPython's format_float_short: `code` is 'e', 'f', 'g' or 'r'; `precision` as the format
// spec gave it (digits after the point for e and f, significant digits for g).
void append_float_text(std::string& out, double d, char code, int64_t precision, bool upper,
                       bool alternate, bool add_dot_0, bool no_neg_0) {
  if (std::isnan(d)) {
    out += upper ? "NAN" : "nan";
    return;
  }
  if (std::isinf(d)) {
    if (d < 0) out += '-';
    out += upper ? "INF" : "inf";
    return;
  }
  bool negative = std::signbit(d);
  FloatDigits f;
  const double magnitude = std::fabs(d);
  switch (code) {
    case 'e': float_digits(magnitude, DigitMode::kSignificant, precision + 1, f); break;
    case 'f': float_digits(magnitude, DigitMode::kFixed, precision, f); break;
    case 'g':
      if (precision == 0) precision = 1;
      float_digits(magnitude, DigitMode::kSignificant, precision, f);
      break;
    default: float_digits(magnitude, DigitMode::kShortest, 0, f); break;
  }
  const std::string_view digits = f.digits;
  const auto n_digits = static_cast<int64_t>(digits.size());
  int64_t decpt = f.decpt;
  if (no_neg_0 && negative && (digits.empty() || digits == "0")) negative = false;

  // The output is a slice [vstart, vend) of the digits padded with zeros on both sides.
  int64_t vend = n_digits;
  bool use_exp = false;
  switch (code) {
    case 'e':
      use_exp = true;
      vend = precision + 1;
      break;
    case 'f': vend = decpt + precision; break;
    case 'g':
      use_exp = decpt <= -4 || decpt > (add_dot_0 ? precision - 1 : precision);
      if (alternate) vend = precision;
      break;
    default: use_exp = decpt <= -4 || decpt > 16; break;
  }
  int64_t exp10 = 0;
  if (use_exp) {
    exp10 = decpt - 1;
    decpt = 1;
  }
  const int64_t vstart = decpt <= 0 ? decpt - 1 : 0;
  vend = std::max(vend, !use_exp && add_dot_0 ? decpt + 1 : decpt);

  // Written through a pointer into room for the longest outcome (Python's own bound: sign,
  // point, the slice and an exponent), then cut to what was written.
  const auto bound = static_cast<std::size_t>(3 + (vend - vstart) + (use_exp ? 6 : 0));
  char local[128];
  const std::size_t start = out.size();
  if (bound > sizeof local) out.resize(start + bound);
  char* const base = bound > sizeof local ? out.data() + start : local;
  char* p = base;
  const auto zeros = [&p](int64_t count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  const auto copy = [&p](std::string_view text) {
    if (text.empty()) return;  // its data() may be null, which memcpy must not get
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  if (negative) *p++ = '-';
  if (decpt <= 0) {
    zeros(decpt - vstart);
    *p++ = '.';
    zeros(-decpt);
    copy(digits);
  } else if (decpt <= n_digits) {
    copy(digits.substr(0, static_cast<std::size_t>(decpt)));
    *p++ = '.';
    copy(digits.substr(static_cast<std::size_t>(decpt)));
  } else {
    copy(digits);
  }
  if (n_digits < decpt) {
    zeros(decpt - n_digits);
    *p++ = '.';
    zeros(vend - decpt);
  } else {
    zeros(vend - n_digits);
  }
  if (p[-1] == '.' && !alternate) --p;
  if (use_exp) {
    *p++ = upper ? 'E' : 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    const int64_t e = exp10 < 0 ? -exp10 : exp10;
    if (e < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, e).ptr;
  }
  if (base == local) {
    out.append(local, static_cast<std::size_t>(p - local));
  } else {
    out.resize(start + static_cast<std::size_t>(p - base));
  }
}

// ---------------------------------------------------------------------------------------
// Format specs

struct Spec {
  std::string_view fill = " ";  // the bytes of one character
  char align = '<';             // '<', '>', '^' or '='
  char sign = 0;                // 0, '+', '-' or ' '
  bool no_neg_0 = false;        // 'z'
  bool alternate = false;       // '#'
  int64_t width = -1;
  char grouping = 0;  // 0, ',' or '_'
  int group_size = 0;
  int64_t precision = -1;
  unsigned char type = 0;  // 0 when neither given nor defaulted
};

bool is_align(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

// Python's parse_internal_render_format_spec: the checks that do not depend on the value.
Spec parse_spec(std::string_view spec, unsigned char default_type, char default_align) {
  Spec s;
  s.align = default_align;
  s.type = default_type;
  const std::size_t end = spec.size();
  std::size_t pos = 0;
  bool fill_given = false;
  bool align_given = false;
  const std::size_t first =
      static_cast<unsigned char>(spec[0]) < 0x80 ? 1 : decode_at(spec, 0).size;
  if (first < end && is_align(spec[first])) {
    s.fill = spec.substr(0, first);
    s.align = spec[first];
    fill_given = align_given = true;
    pos = first + 1;
  } else if (is_align(spec[0])) {
    s.align = spec[0];
    align_given = true;
    pos = 1;
  }
  if (pos < end && (spec[pos] == '+' || spec[pos] == '-' || spec[pos] == ' ')) {
    s.sign = spec[pos++];
  }
  if (pos < end && spec[pos] == 'z') {
    s.no_neg_0 = true;
    ++pos;
  }
  if (pos < end && spec[pos] == '#') {
    s.alternate = true;
    ++pos;
  }
  if (!fill_given && pos < end && spec[pos] == '0') {
    s.fill = "0";
    if (!align_given && default_align == '>') s.align = '=';
    ++pos;
  }
  int64_t number = 0;
  if (read_number(spec, pos, number) > 0) s.width = number;
  if (s.width > kMaxTemplateWidth) fail("format width too large");
  if (pos < end && spec[pos] == ',') {
    s.grouping = ',';
    ++pos;
  }
  if (pos < end && spec[pos] == '_') {
    if (s.grouping != 0) fail("Cannot specify both ',' and '_'.");
    s.grouping = '_';
    ++pos;
  }
  if (pos < end && spec[pos] == ',' && s.grouping == '_') {
    fail("Cannot specify both ',' and '_'.");
  }
  if (pos < end && spec[pos] == '.') {
    ++pos;
    if (read_number(spec, pos, number) == 0) fail("Format specifier missing precision");
    s.precision = number;
  }
  // At most one character may remain: the type. (A longer remainder is either an invalid
  // spec or a type outside ASCII; both fail.)
  if (end - pos > 1) fail("Invalid format specifier");
  if (end - pos == 1) s.type = static_cast<unsigned char>(spec[pos]);
  if (s.grouping != 0) {
    switch (s.type) {
      case 'd':
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
      case '%':
      case 'F':
      case 0: s.group_size = 3; break;
      case 'b':
      case 'o':
      case 'x':
      case 'X':
        // Underscores every four digits in binary, octal and hexadecimal; commas never.
        if (s.grouping == '_') {
          s.group_size = 4;
          break;
        }
        fail("Cannot specify ',' with this format type");
      default: fail("Cannot specify a grouping with this format type");
    }
  }
  return s;
}

inline void append_fill(std::string& out, std::string_view fill, int64_t count) {
  if (count <= 0) return;
  if (fill.size() == 1) {
    out.append(static_cast<std::size_t>(count), fill[0]);
  } else {
    for (int64_t i = 0; i < count; ++i) out += fill;
  }
}

// Python's _PyUnicode_InsertThousandsGrouping: the digits with separators every `group`
// digits (none when 0), widened with zeros to at least `min_width` characters, separators
// included. Returns the length; writes it ending at `end` when `end` is not null.
int64_t group_digits(std::string_view digits, int64_t min_width, int group, char sep, char* end) {
  min_width = std::max<int64_t>(0, min_width);
  auto remaining = static_cast<int64_t>(digits.size());
  const char* src = digits.data() + digits.size();
  int64_t count = 0;
  bool use_sep = false;
  const auto emit = [&](int64_t n_chars, int64_t n_zeros) {
    count += (use_sep ? 1 : 0) + n_zeros + n_chars;
    if (end == nullptr) return;
    if (use_sep) *--end = sep;
    src -= n_chars;
    end -= n_chars;
    std::memcpy(end, src, static_cast<std::size_t>(n_chars));
    end -= n_zeros;
    std::memset(end, '0', static_cast<std::size_t>(n_zeros));
  };
  if (group > 0) {
    for (;;) {
      const int64_t len = std::min<int64_t>(group, std::max({remaining, min_width, int64_t{1}}));
      const int64_t n_zeros = std::max<int64_t>(0, len - remaining);
      const int64_t n_chars = std::max<int64_t>(0, std::min(remaining, len));
      emit(n_chars, n_zeros);
      use_sep = true;
      remaining -= n_chars;
      min_width -= len;
      if (remaining <= 0 && min_width <= 0) return count;
      min_width -= 1;  // the separator
    }
  }
  const int64_t len = std::max({remaining, min_width, int64_t{1}});
  emit(std::min(remaining, len), std::max<int64_t>(0, len - remaining));
  return count;
}

// Python's calc_number_widths + fill_number:
//   [padding][sign][prefix][padding][grouped digits][.][remainder][padding]
// with only one of the paddings used, chosen by the alignment.
void layout_number(std::string& out, const Spec& s, bool negative, std::string_view prefix,
                   std::string_view digits, bool has_decimal, std::string_view remainder,
                   int64_t remainder_chars) {
  const bool show_sign = negative || s.sign == '+' || s.sign == ' ';
  const int64_t n_other = (show_sign ? 1 : 0) + static_cast<int64_t>(prefix.size()) +
                          (has_decimal ? 1 : 0) + remainder_chars;
  const int64_t min_width = s.fill == "0" && s.align == '=' ? s.width - n_other : 0;
  const char sep = s.grouping;
  const auto n_digits = static_cast<int64_t>(digits.size());
  int64_t n_grouped = 0;
  if (s.group_size == 0) {
    n_grouped = n_digits == 0 ? 0 : std::max(n_digits, min_width);
  } else if (n_digits > 0) {
    n_grouped = group_digits(digits, min_width, s.group_size, sep, nullptr);
  }
  const int64_t padding = s.width - (n_other + n_grouped);
  int64_t left = 0;
  int64_t inner = 0;
  int64_t right = 0;
  if (padding > 0) {
    switch (s.align) {
      case '<': right = padding; break;
      case '^':
        left = padding / 2;
        right = padding - left;
        break;
      case '=': inner = padding; break;
      default: left = padding; break;
    }
  }
  if (left > 0) append_fill(out, s.fill, left);
  if (show_sign) out += negative ? '-' : s.sign;
  if (!prefix.empty()) out += prefix;
  if (inner > 0) append_fill(out, s.fill, inner);
  if (s.group_size == 0) {
    if (n_grouped > n_digits) out.append(static_cast<std::size_t>(n_grouped - n_digits), '0');
    out += digits;
  } else if (n_grouped > 0) {
    out.resize(out.size() + static_cast<std::size_t>(n_grouped));
    group_digits(digits, min_width, s.group_size, sep, out.data() + out.size());
  }
  if (has_decimal) out += '.';
  if (!remainder.empty()) out += remainder;
  if (right > 0) append_fill(out, s.fill, right);
}

void format_float(std::string& out, double d, const Spec& s) {
  switch (s.type) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'n':
    case '%':
    case 0: break;
    default: fail("Unknown format code for a fraction");
  }
  if (s.precision > INT_MAX) fail("precision too big");
  char code = static_cast<char>(s.type | 0x20);  // lower case
  const bool upper = s.type == 'E' || s.type == 'F' || s.type == 'G';
  int64_t precision = s.precision;
  int64_t default_precision = 6;
  bool add_dot_0 = false;
  bool percent = false;
  if (s.type == 0) {
    // No type: repr without a precision, else 'g' with at least one digit after the point.
    add_dot_0 = true;
    code = 'r';
    default_precision = 0;
  } else if (s.type == 'n') {
    code = 'g';  // as in the C locale
  } else if (s.type == '%') {
    code = 'f';
    d *= 100;
    percent = true;
  }
  if (precision < 0) {
    precision = default_precision;
  } else if (code == 'r') {
    code = 'g';
  }
  if ((code == 'e' || code == 'f' || (code == 'g' && s.alternate)) &&
      precision > kMaxTemplateWidth) {
    fail("format precision too large");
  }
  const std::size_t start = out.size();
  append_float_text(out, d, code, precision, upper, s.alternate, add_dot_0, s.no_neg_0);
  if (percent) out += '%';
  if (s.sign != '+' && s.sign != ' ' && s.width == -1 && s.grouping == 0) return;

  thread_local std::string text;
  text.assign(out, start);
  out.resize(start);
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  if (negative) body.remove_prefix(1);
  std::size_t n = 0;
  while (n < body.size() && body[n] >= '0' && body[n] <= '9') ++n;
  const bool has_decimal = n < body.size() && body[n] == '.';
  const std::string_view remainder = body.substr(n + (has_decimal ? 1 : 0));
  layout_number(out, s, negative, {}, body.substr(0, n), has_decimal, remainder,
                static_cast<int64_t>(remainder.size()));
}

void format_integer(std::string& out, bool negative, std::uint64_t magnitude, const Spec& s) {
  int base = 10;
  std::string_view prefix;
  switch (s.type) {
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    case 'c':
    case 'd':
    case 'n': prefix = ""; break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%': {
      const auto as_float = static_cast<double>(magnitude);
      format_float(out, negative ? -as_float : as_float, s);
      return;
    }
    default: fail("Unknown format code for an integer");
  }
  if (s.precision != -1) fail("Precision not allowed in integer format specifier");
  if (s.no_neg_0) fail("Negative zero coercion (z) not allowed in integer format specifier");
  if (s.type == 'c') {
    if (s.sign != 0) fail("Sign not allowed with integer format specifier 'c'");
    if (s.alternate) fail("Alternate form (#) not allowed with integer format specifier 'c'");
    if (negative || magnitude > 0x10FFFF) fail("%c arg not in range(0x110000)");
    if (magnitude >= 0xD800 && magnitude <= 0xDFFF) fail("%c arg is a surrogate code point");
    char buf[4];
    const std::size_t size = encode_utf8(static_cast<char32_t>(magnitude), buf);
    layout_number(out, s, false, {}, {}, false, std::string_view(buf, size), 1);
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  const std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.type == 'X') {
    for (char* p = buf; p != res.ptr; ++p) {
      if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  if (!s.alternate) prefix = "";
  if (s.sign != '+' && s.sign != ' ' && s.width == -1 && s.grouping == 0) {
    if (negative) out += '-';
    out += prefix;
    out += digits;
    return;
  }
  layout_number(out, s, negative, prefix, digits, false, {}, 0);
}

void format_text(std::string& out, std::string_view text, const Spec& s) {
  if (s.width == -1 && s.precision == -1) {
    out += text;
    return;
  }
  int64_t len = count_chars(text);
  if (s.precision >= 0 && len > s.precision) {
    text = text.substr(0, char_offset(text, s.precision));
    len = s.precision;
  }
  const int64_t padding = std::max<int64_t>(0, s.width - len);
  int64_t left = 0;
  if (s.align == '>') {
    left = padding;
  } else if (s.align == '^') {
    left = padding / 2;
  }
  append_fill(out, s.fill, left);
  out += text;
  append_fill(out, s.fill, padding - left);
}

// The three sets of format spec defaults: text aligns left with type 's', integers (and booleans)
// right with 'd', fractions right with no type.
enum class Kind : std::uint8_t { kText, kInteger, kFraction };

Spec parse_spec_for(std::string_view spec, Kind kind) {
  switch (kind) {
    case Kind::kInteger: return parse_spec(spec, 'd', '>');
    case Kind::kFraction: return parse_spec(spec, 0, '>');
    case Kind::kText: break;
  }
  const Spec s = parse_spec(spec, 's', '<');
  if (s.type != 's') fail("Unknown format code for text");
  if (s.sign != 0) fail("Sign not allowed in string format specifier");
  if (s.no_neg_0) fail("Negative zero coercion (z) not allowed in string format specifier");
  if (s.alternate) fail("Alternate form (#) not allowed in string format specifier");
  if (s.align == '=') fail("'=' alignment not allowed in string format specifier");
  return s;
}

// ---------------------------------------------------------------------------------------
// Templates. A template is parsed once into a program (runs of literal text, each followed
// by at most one field) and the program is run on the record. Programs are kept per thread
// for the templates seen last, so a rule's messages are parsed once, not once per bucket.
// Parsing never looks at the record, so a template that does not parse fails for every
// record, as in Python, where any error anywhere fails the whole call.

// Position of the first '{' or '}' at or after `i`, or t.size(): eight bytes at a time,
// since literal text is most of a template.
std::size_t find_brace(std::string_view t, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const std::size_t n = t.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, t.data() + i, 8);
    // A byte of a or b is zero where the word holds a brace.
    const std::uint64_t a = word ^ (kOnes * '{');
    const std::uint64_t b = word ^ (kOnes * '}');
    if ((((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHigh) break;
  }
  while (i < n && t[i] != '{' && t[i] != '}') ++i;
  return i;
}

// Bytes that end or split a field name.
constexpr auto kNameStop = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'{', '}', '[', '.', ':', '!'}) table[c] = true;
  return table;
}();

// The entry of a mapping named `key` (never empty here), or null. `hint` is where the key
// was found last time: records of one rule hold their fields in the same order, so the
// search mostly ends at the first look.
const Value* find_entry(const Object& entries, std::string_view key, std::uint32_t& hint) {
  const auto* items = entries.data();  // the mapping is a vector of (name, value) pairs
  const std::size_t n = entries.size();
  if (hint < n && items[hint].first == key) return &items[hint].second;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = items[i].first;
    if (name.size() == key.size() && name[0] == key[0] && name == key) {
      hint = static_cast<std::uint32_t>(i);
      return &items[i].second;
    }
  }
  return nullptr;
}

// A parsed format spec, kept per kind of value (the defaults differ), or why it is invalid.
struct SpecSlot {
  enum class State : std::uint8_t { kUnparsed, kValid, kInvalid };
  State state = State::kUnparsed;
  Spec spec;
  std::string error;
};

struct Op {
  // Offsets into the template text.
  std::uint32_t literal_begin = 0;
  std::uint32_t literal_size = 0;
  bool has_field = false;
  char conversion = 0;
  std::uint32_t name_begin = 0;
  std::uint32_t name_size = 0;
  std::uint32_t first_size = 0;  // the name before its selectors
  std::uint32_t spec_begin = 0;
  std::uint32_t spec_size = 0;
  std::int32_t nested = -1;  // the program of a spec holding fields, or -1
  mutable std::array<SpecSlot, 3> specs;
  // Where the name and the first mapping keys of the selectors were found last time.
  mutable std::array<std::uint32_t, 4> hints{};
};

struct Program {
  std::vector<Op> ops;
  std::vector<Program> nested;  // specs that hold fields, filled before use
};

// Python's FieldNameIterator over the selectors after a field's name ("[key]" and ".name").
// Calls on_key(key, index) for each bracket key; index is its value when the key is made of
// decimal digits, else -1.
template <typename OnKey>
void walk_selectors(std::string_view rest, OnKey&& on_key) {
  std::size_t q = 0;
  while (q < rest.size()) {
    const char c = rest[q++];
    if (c == '.') {
      std::size_t e = q;
      while (e < rest.size() && rest[e] != '.' && rest[e] != '[') ++e;
      if (e == q) fail("Empty attribute in format string");
      fail("attribute selectors are not supported");
    }
    if (c != '[') fail("Only '.' or '[' may follow ']' in format field specifier");
    const std::size_t close = rest.find(']', q);
    if (close == std::string_view::npos) fail("Missing ']' in format string");
    const std::string_view key = rest.substr(q, close - q);
    q = close + 1;
    if (key.empty()) fail("Empty attribute in format string");
    on_key(key, digits_value(key));
  }
}

class Compiler {
 public:
  explicit Compiler(std::string_view text) : t_(text) {}

  // Python's MarkupIterator over [begin, end): literal text, doubled braces, fields.
  void compile(Program& program, std::size_t begin, std::size_t end, int depth) const {
    if (depth <= 0) fail("Max string recursion exceeded");
    const std::string_view t = t_.substr(0, end);
    Op op;
    const auto add_literal = [&](std::size_t from, std::size_t to) {
      if (from == to) return;
      if (op.literal_size > 0 && op.literal_begin + op.literal_size != from) {
        program.ops.push_back(std::move(op));
        op = Op();
      }
      if (op.literal_size == 0) op.literal_begin = static_cast<std::uint32_t>(from);
      op.literal_size = static_cast<std::uint32_t>(to - op.literal_begin);
    };
    std::size_t i = begin;
    while (i < end) {
      const std::size_t j = find_brace(t, i);
      if (j == end) {
        add_literal(i, end);
        break;
      }
      const char brace = t[j];
      if (j + 1 < end && t[j + 1] == brace) {
        add_literal(i, j + 1);
        i = j + 2;
        continue;
      }
      if (brace == '}') fail("Single '}' encountered in format string");
      if (j + 1 == end) fail("Single '{' encountered in format string");
      add_literal(i, j);
      i = field(program, op, t, j + 1, depth);
      program.ops.push_back(std::move(op));
      op = Op();
    }
    if (op.literal_size > 0) program.ops.push_back(std::move(op));
  }

 private:
  // Python's parse_field for the field that starts after the '{' at `p`; returns the
  // position after its closing brace.
  std::size_t field(Program& program, Op& op, std::string_view t, std::size_t p, int depth) const {
    const std::size_t n = t.size();
    const std::size_t name_start = p;
    std::size_t selectors = std::string_view::npos;  // where the first "[" or "." is
    char last = 0;
    while (p < n) {
      const char c = t[p++];
      if (!kNameStop[static_cast<unsigned char>(c)]) continue;
      if (c == '{') fail("unexpected '{' in field name");
      if (c == '.' || c == '[') {
        selectors = std::min(selectors, p - 1 - name_start);
        // Inside brackets every character belongs to the key, braces and colons included.
        if (c == '[') {
          while (p < n && t[p] != ']') ++p;
        }
        continue;
      }
      last = c;  // '}', ':' or '!'
      break;
    }
    if (last == 0) fail("expected '}' before end of string");
    const std::string_view name = t.substr(name_start, p - 1 - name_start);
    const std::string_view first = name.substr(0, selectors);
    // An empty name or one of digits only is a positional field to Python; we have none.
    if (first.empty() || digits_value(first) >= 0) fail("field has no name");
    walk_selectors(name.substr(first.size()), [](std::string_view, int64_t) {});
    op.has_field = true;
    op.name_begin = static_cast<std::uint32_t>(name_start);
    op.name_size = static_cast<std::uint32_t>(name.size());
    op.first_size = static_cast<std::uint32_t>(first.size());

    if (last == '!') {
      if (p >= n) fail("end of string while looking for conversion specifier");
      op.conversion = t[p++];
      switch (op.conversion) {
        case 0:  // Python's "no conversion"
        case 's':
        case 'r':
        case 'a': break;
        default: fail("Unknown conversion specifier");
      }
      if (p < n) {
        const char next = t[p++];
        if (next == '}') return p;
        if (next != ':') fail("expected ':' after conversion specifier");
      }
    } else if (last == '}') {
      return p;
    }
    const std::size_t spec_start = p;
    bool nested = false;
    int open = 1;
    while (p < n) {
      const char c = t[p++];
      if (c == '{') {
        nested = true;
        ++open;
      } else if (c == '}' && --open == 0) {
        op.spec_begin = static_cast<std::uint32_t>(spec_start);
        op.spec_size = static_cast<std::uint32_t>(p - 1 - spec_start);
        if (nested) {
          op.nested = static_cast<std::int32_t>(program.nested.size());
          program.nested.emplace_back();
          compile(program.nested.back(), spec_start, p - 1, depth - 1);
        }
        return p;
      }
    }
    fail("unmatched '{' in format spec");
  }

  std::string_view t_;
};

// What a field name resolved to: a record value, or text (a text value, one character of
// it, or the result of a conversion).
struct Resolved {
  const Value* value = nullptr;
  std::string_view text;
  bool is_text = false;

  void set(const Value& v) {
    value = &v;
    is_text = v.is_string();
    if (is_text) text = v.get_ref<const std::string&>();
  }
};

class Runner {
 public:
  Runner(std::string_view text, const Value& record)
      : t_(text), fields_(record.is_object() ? &record.get_ref<const Object&>() : nullptr) {}

  void run(std::string& out, const Program& program) const {
    for (const Op& op : program.ops) {
      if (op.literal_size > 0) out.append(t_.data() + op.literal_begin, op.literal_size);
      if (op.has_field) field(out, program, op);
      // A message is a line of an alert and a log: a text past the bound (a huge field,
      // a wide spec repeated) fails like any template that cannot be filled.
      if (out.size() > TEMPLATE_OUTPUT_MAX) fail("filled template longer than 65536 bytes");
    }
  }

 private:
  // Python's get_field_object for one field, then its conversion and rendering.
  void field(std::string& out, const Program& program, const Op& op) const {
    const std::string_view name = t_.substr(op.name_begin, op.name_size);
    const Value* found = fields_ == nullptr
                             ? nullptr
                             : find_entry(*fields_, name.substr(0, op.first_size), op.hints[0]);
    if (found == nullptr) fail("field not in record");
    Resolved r;
    r.set(*found);
    if (op.first_size < op.name_size) select(r, name.substr(op.first_size), op);
    if (op.conversion == 0 || (op.conversion == 's' && r.is_text)) {
      render(out, program, op, r);
    } else {
      convert_and_render(out, program, op, r);
    }
  }

  // The conversions, apart from the common path so that it needs no text of its own.
  void convert_and_render(std::string& out, const Program& program, const Op& op,
                          Resolved r) const {
    std::string converted;
    if (op.conversion == 's') {
      append_default(converted, *r.value, 0);
    } else if (r.is_text) {
      append_text_repr(converted, r.text, op.conversion == 'a');
    } else {
      append_repr(converted, *r.value, op.conversion == 'a', 0);
    }
    r.text = converted;
    r.is_text = true;
    render(out, program, op, r);
  }

  // Python's render_field: the value (or text) with the field's format spec.
  void render(std::string& out, const Program& program, const Op& op, const Resolved& r) const {
    std::string_view spec_text = t_.substr(op.spec_begin, op.spec_size);
    if (op.nested >= 0) spec_text = expand(program, op);
    // An empty format spec, or one whose fields fill to nothing, formats as str() does.
    const bool plain = spec_text.empty();

    if (r.is_text) {
      if (plain) {
        out += r.text;
      } else {
        format_text(out, r.text, parsed(op, Kind::kText, spec_text));
      }
      return;
    }
    const Value& v = *r.value;
    switch (v.type()) {
      case Value::value_t::number_integer: {
        const std::int64_t x = int_of(v);
        if (plain) {
          append_decimal(out, x);
        } else {
          const std::uint64_t magnitude =
              x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
          format_integer(out, x < 0, magnitude, parsed(op, Kind::kInteger, spec_text));
        }
        return;
      }
      case Value::value_t::number_unsigned:
        if (plain) {
          append_decimal(out, unsigned_of(v));
        } else {
          format_integer(out, false, unsigned_of(v), parsed(op, Kind::kInteger, spec_text));
        }
        return;
      case Value::value_t::number_float:
        if (plain) {
          append_float_repr(out, float_of(v));
        } else {
          format_float(out, float_of(v), parsed(op, Kind::kFraction, spec_text));
        }
        return;
      case Value::value_t::boolean:
        // str() of a boolean with no spec; with one, it is the integer 1 or 0.
        if (plain) {
          out += bool_of(v) ? "True" : "False";
        } else {
          format_integer(out, false, bool_of(v) ? 1 : 0, parsed(op, Kind::kInteger, spec_text));
        }
        return;
      default:
        if (!plain) fail("a format spec needs text or a number");
        append_default(out, v, 0);
        return;
    }
  }

  // Fills a format spec that holds fields from the record. The text stays until the next call;
  // nested specs cannot nest further, so one buffer serves.
  std::string_view expand(const Program& program, const Op& op) const {
    thread_local std::string expanded;
    expanded.clear();
    run(expanded, program.nested[static_cast<std::size_t>(op.nested)]);
    return expanded;
  }

  // The format spec parsed with the defaults of the value's kind: kept in the op for a fixed spec
  // (failures too), parsed for each call when it came from the record.
  static const Spec& parsed(const Op& op, Kind kind, std::string_view text) {
    if (op.nested >= 0) {
      thread_local Spec spec;
      spec = parse_spec_for(text, kind);
      return spec;
    }
    SpecSlot& slot = op.specs[static_cast<std::size_t>(kind)];
    if (slot.state == SpecSlot::State::kUnparsed) {
      try {
        slot.spec = parse_spec_for(text, kind);
        slot.state = SpecSlot::State::kValid;
      } catch (const TemplateError& e) {
        slot.error = e.what();
        slot.state = SpecSlot::State::kInvalid;
      }
    }
    if (slot.state == SpecSlot::State::kInvalid) throw TemplateError(slot.error);
    return slot.spec;
  }

  // Walks "[key]" selectors from a field's value.
  static void select(Resolved& r, std::string_view rest, const Op& op) {
    std::uint32_t spare_hint = 0;
    std::size_t depth = 0;
    walk_selectors(rest, [&](std::string_view key, int64_t index) {
      ++depth;
      if (r.is_text) {
        if (index < 0) fail("text is indexed by position only");
        const std::size_t at = char_offset(r.text, index);
        if (at >= r.text.size()) fail("text index out of range");
        r.text = r.text.substr(at, decode_at(r.text, at).size);
        return;
      }
      const Value& v = *r.value;
      if (v.is_array()) {
        if (index < 0) fail("list is indexed by position only");
        if (static_cast<std::uint64_t>(index) >= v.size()) fail("list index out of range");
        r.set(v[static_cast<std::size_t>(index)]);
      } else if (v.is_object()) {
        // A digits-only key is an integer to Python, and mapping keys are text.
        if (index >= 0) fail("mapping key not found");
        std::uint32_t& hint = depth < op.hints.size() ? op.hints[depth] : spare_hint;
        const Value* entry = find_entry(v.get_ref<const Object&>(), key, hint);
        if (entry == nullptr) fail("mapping key not found");
        r.set(*entry);
      } else {
        fail("value has no entries to select");
      }
    });
  }

  std::string_view t_;
  const Object* fields_;
};

struct CachedProgram {
  const char* data = nullptr;  // where the caller's template was (compared, never read)
  std::string text;            // the template itself
  Program program;
  std::size_t last_size = 0;  // the length of the last filled text, to size the next
};

// Templates longer than this are parsed for each call instead of being kept.
constexpr std::size_t kMaxCachedTemplate = 16 * 1024;
constexpr std::size_t kCacheSlots = 64;

// The kept program for a template, found by where the caller holds it and checked by its
// text (a rule's message stays at one place while its buckets are filled). Null when the
// template is not kept.
CachedProgram* cached_program(std::string_view tmpl) {
  if (tmpl.size() > kMaxCachedTemplate) return nullptr;
  thread_local std::array<std::unique_ptr<CachedProgram>, kCacheSlots> cache;
  const auto where = reinterpret_cast<std::uintptr_t>(tmpl.data());
  auto& slot = cache[((where >> 4) ^ (where >> 12) ^ tmpl.size()) % kCacheSlots];
  if (slot != nullptr && slot->data == tmpl.data() && slot->text == tmpl) return slot.get();
  auto fresh = std::make_unique<CachedProgram>();
  fresh->text.assign(tmpl);
  Compiler(fresh->text).compile(fresh->program, 0, tmpl.size(), kTemplateDepth);
  fresh->data = tmpl.data();
  slot = std::move(fresh);
  return slot.get();
}

}  // namespace

std::string format_template(std::string_view tmpl, const Value& record) {
  std::string out;
  if (tmpl.empty()) return out;
  if (tmpl.size() > std::numeric_limits<std::uint32_t>::max()) fail("template too long");
  if (CachedProgram* cached = cached_program(tmpl)) {
    // The last text's length, unless that was a rare giant.
    out.reserve(std::max(std::min<std::size_t>(cached->last_size, 4096), tmpl.size()) + 16);
    Runner(cached->text, record).run(out, cached->program);
    cached->last_size = out.size();
    return out;
  }
  Program program;
  Compiler(tmpl).compile(program, 0, tmpl.size(), kTemplateDepth);
  out.reserve(tmpl.size() + tmpl.size() / 2 + 16);
  Runner(tmpl, record).run(out, program);
  return out;
}

std::string render_default(const Value& value) {
  std::string out;
  append_default(out, value, 0);
  return out;
}

}  // namespace rookwatchd
