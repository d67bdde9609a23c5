// The simulated host's driver table: which function each interface of a
// product is, as a PC's driver knows it by product id. The functions of a
// product are listed in interface order: serial ones, modem ones, then the
// network ones.
#include "usb_functions.h"

#include <sstream>

#include "hsu_ids.h"

namespace {

// One entry pairs a product id with the functions its interfaces carry. Ids need not be unique in
// the table, so an entry is identified by its id together with the number of words in its string.
struct Product {
    unsigned product_id;
    // One word per interface, separated by spaces. The position of a word is the position of its
    // interface, and a repeated word stands for a further interface of the same kind, so dropping
    // or adding a word changes which interface count the entry matches.
    const char *functions;
};

// The table is searched from the top, so order matters only between entries with equal id and
// equal word count, where the earlier one wins.
const Product kProducts[] = {
    {HSU_PRODUCT_ID_OF_ROW(0), "diag nmea modem net"},
    {HSU_PRODUCT_ID_OF_ROW(1), "diag nmea modem"},
    {HSU_PRODUCT_ID_OF_ROW(2), "diag nmea ser3 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(4), "diag modem"},
    {HSU_PRODUCT_ID_OF_ROW(5), "diag modem net"},
    {HSU_PRODUCT_ID_OF_ROW(6), "diag nmea modem modem2 net"},
    {HSU_PRODUCT_ID_OF_ROW(7), "diag modem modem2 net"},
    {HSU_PRODUCT_ID_OF_ROW(8), "diag net"},
    {HSU_PRODUCT_ID_OF_ROW(9), "diag nmea modem net net net"},
    {HSU_PRODUCT_ID_OF_ROW(10), "diag nmea modem net net"},
    {HSU_PRODUCT_ID_OF_ROW(11), "diag nmea modem net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(12), "diag nmea modem net net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(13), "diag nmea modem net"},
    {HSU_PRODUCT_ID_OF_ROW(14), "diag ser3 ser4 modem net net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(15), "diag ser3 ser4 modem f13 net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(16), "diag ser3 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(17), "diag ser3 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(18), "diag ser3 ser4 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(19), "diag ser3 ser4 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(20), "diag ser4 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(21), "diag nmea modem net net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(22), "net"},
    {HSU_PRODUCT_ID_OF_ROW(23), "nmea net"},
    {HSU_PRODUCT_ID_OF_ROW(24), "ser3 net"},
    {HSU_PRODUCT_ID_OF_ROW(25), "ser3 ser4 net"},
    {HSU_PRODUCT_ID_OF_ROW(26), "diag modem net net net net net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(27), "diag modem net net net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(28), "diag ser5 ser4 modem f13 net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(29), "diag ser4 modem f13 net net"},
    {HSU_PRODUCT_ID_OF_ROW(30), "diag ser3 ser4 modem net net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(31), "diag ser3 ser4 modem f13 net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(32), "diag ser3 modem net net"},
    {HSU_PRODUCT_ID_OF_ROW(33), "diag ser3 ser4 modem net net"},
    {HSU_PRODUCT_ID_OF_ROW(34), "ser3 net net"},
    {HSU_PRODUCT_ID_OF_ROW(35), "ser3 ser4 net net"},
    {HSU_PRODUCT_ID_OF_ROW(36), "diag ser3 ser4 modem f13 net net"},
    {HSU_PRODUCT_ID_OF_ROW(37), "diag ser4 modem net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(38), "diag ser4 trace modem net net net net net"},
    {HSU_PRODUCT_ID_OF_ROW(39), "diag ser4 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(40), "diag ser3 ser4 modem f13 net net net"},
    {HSU_PRODUCT_ID_OF_ROW(41), "diag dci ser3 ser4 trace modem f13 net net net"},
    {HSU_PRODUCT_ID_OF_ROW(42), "diag ser4 modem net net"},
    {HSU_PRODUCT_ID_OF_ROW(43), "diag ser4 modem net net net"},
    {HSU_PRODUCT_ID_OF_ROW(44), "diag ser3 ser4 modem f13"},
    {HSU_PRODUCT_ID_OF_ROW(45), "diag ser3 ser4 modem f13 net"},
    {HSU_PRODUCT_ID_OF_ROW(46), "diag dci ser3 ser4 trace modem f13 net"},
    {HSU_PRODUCT_ID_OF_ROW(47), "diag ser3 ser4 modem f13 net net"},
    {HSU_PRODUCT_ID_OF_ROW(48), "diag ser3 ser4 modem f13 net net net"},
    {HSU_PRODUCT_ID_OF_ROW(49), "diag dci ser3 ser4 trace modem f13 net net net"},
    {HSU_PRODUCT_ID_OF_ROW(50), "diag ser4 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(51), "diag ser4 trace modem net"},
    {HSU_PRODUCT_ID_OF_ROW(52), "diag ser4 trace modem net"},
    {HSU_PRODUCT_ID_OF_ROW(53), "diag ser4 trace modem net net"},
    {HSU_PRODUCT_ID_OF_ROW(54), "diag trace modem net"},
    {HSU_PRODUCT_ID_OF_ROW(55), "diag nmea modem net net"},
    {HSU_PRODUCT_ID_OF_ROW(56), "diag ser4 modem net net"},
    {HSU_PRODUCT_ID_OF_ROW(57), "diag nmea trace modem net"},
    {HSU_PRODUCT_ID_OF_ROW(58), "diag nmea trace modem net"},
    {HSU_PRODUCT_ID_OF_ROW(59), "diag ser3 ser5 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(60), "diag ser3 ser5 ser6 modem net"},
    {HSU_PRODUCT_ID_OF_ROW(61), "diag ser3 ser5 ser6 modem"},
};

// Stream extraction skips any run of whitespace, so extra blanks in a table string never produce
// an empty label. Repeats are kept: "diag modem net net" gives four labels, the last two equal.
std::vector<std::string> split(const char *s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

// The result has exactly one label per interface, whether or not the product is known, so a caller
// may index it by interface position. Labels can repeat and do not serve as unique keys.
std::vector<std::string> usb_function_labels(uint16_t product_id, size_t interfaces) {
    // Two products of the second line share one id: the interface count
    // tells them apart.
    for (const Product &p : kProducts) {
        if (p.product_id != product_id) continue;
        std::vector<std::string> labels = split(p.functions);
        // A count that differs does not end the search, since a later entry may have the same id.
        // With "diag nmea modem net", 4 interfaces return here, while 5 go on to the remaining
        // entries.
        if (labels.size() == interfaces) return labels;
    }
    // No entry fits both id and count, so the labels are made from positions: 3 interfaces give
    // "if0", "if1", "if2". Zero interfaces give an empty list, as every table string has at least
    // one word.
    std::vector<std::string> labels;
    for (size_t i = 0; i < interfaces; ++i) labels.push_back("if" + std::to_string(i));
    return labels;
}

// Serial is the default and the exceptions are named, so "diag", "trace" and the positional "if0"
// labels all count as serial. A new table word for a function that is not serial has to be
// excluded here too.
bool usb_function_is_serial(const std::string &label) { return label != "net" && label != "f13"; }
