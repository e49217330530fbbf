#pragma once
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test {

namespace words_detail {

// The rule scripts/demo_listen.py applies, the same in C++: tests/words_cases.tsv
// holds both to it.
inline const std::vector<std::string>& ones(bool es) {
  static const std::vector<std::string> en = {
      "zero",     "one",     "two",     "three",     "four",     "five",    "six",
      "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static const std::vector<std::string> spanish = {
      "cero",         "un",          "dos",        "tres",        "cuatro",     "cinco",
      "seis",         "siete",       "ocho",       "nueve",       "diez",       "once",
      "doce",         "trece",       "catorce",    "quince",      "dieciseis",  "diecisiete",
      "dieciocho",    "diecinueve",  "veinte",     "veintiun",    "veintidos",  "veintitres",
      "veinticuatro", "veinticinco", "veintiseis", "veintisiete", "veintiocho", "veintinueve"};
  return es ? spanish : en;
}

inline void numberWords(unsigned long long n, bool es, std::vector<std::string>& out) {
  static const char* const tensEn[] = {"",      "",      "twenty",  "thirty", "forty",
                                       "fifty", "sixty", "seventy", "eighty", "ninety"};
  static const char* const tensEs[] = {"",          "",        "veinte",  "treinta", "cuarenta",
                                       "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
  static const char* const hundredsEs[] = {
      "",           "ciento",      "doscientos",  "trescientos", "cuatrocientos",
      "quinientos", "seiscientos", "setecientos", "ochocientos", "novecientos"};
  const auto& small = ones(es);
  if (n < small.size()) {
    out.push_back(small[n]);
  } else if (n < 100) {
    out.push_back(es ? tensEs[n / 10] : tensEn[n / 10]);
    if (n % 10 && es) out.push_back("y");
    if (n % 10) out.push_back(small[n % 10]);
  } else if (n < 1000) {
    if (es) {
      out.push_back(n == 100 ? "cien" : hundredsEs[n / 100]);
    } else {
      out.push_back(small[n / 100]);
      out.push_back("hundred");
    }
    if (n % 100) numberWords(n % 100, es, out);
  } else {
    struct Size {
      unsigned long long size;
      const char* en;
      std::vector<std::string> esOne, esMany;
    };
    static const std::vector<Size> sizes = {
        {1000000000ULL, "billion", {"mil", "millones"}, {"mil", "millones"}},
        {1000000ULL, "million", {"un", "millon"}, {"millones"}},
        {1000ULL, "thousand", {"mil"}, {"mil"}}};
    for (const auto& s : sizes) {
      if (n < s.size) continue;
      const auto high = n / s.size, low = n % s.size;
      if (!es) {
        numberWords(high, es, out);
        out.push_back(s.en);
      } else if (high == 1) {
        out.insert(out.end(), s.esOne.begin(), s.esOne.end());
      } else {
        numberWords(high, es, out);
        out.insert(out.end(), s.esMany.begin(), s.esMany.end());
      }
      if (low) numberWords(low, es, out);
      return;
    }
  }
}

// Abbreviations as said, and words that are one for the comparison: Spanish
// "uno", "una" and "un" are one number, as are "doscientas" and "doscientos".
inline const std::map<std::string, std::string>& same(const std::string& language) {
  static const std::map<std::string, std::string> en = {{"mr", "mister"},
                                                        {"mrs", "missus"},
                                                        {"dr", "doctor"},
                                                        {"metres", "meters"},
                                                        {"%", "percent"}};
  static const std::map<std::string, std::string> spanish = [] {
    std::map<std::string, std::string> m = {{"sr", "senor"},
                                            {"sra", "senora"},
                                            {"srta", "senorita"},
                                            {"dr", "doctor"},
                                            {"dra", "doctora"},
                                            {"ud", "usted"},
                                            {"uds", "ustedes"},
                                            {"km", "kilometros"},
                                            {"%", "por ciento"},
                                            {"uno", "un"},
                                            {"una", "un"},
                                            {"veintiuno", "veintiun"},
                                            {"veintiuna", "veintiun"}};
    for (const char* h : {"doscientos", "trescientos", "cuatrocientos", "quinientos", "seiscientos",
                          "setecientos", "ochocientos", "novecientos"}) {
      std::string many = h;
      m[many.substr(0, many.size() - 2) + "as"] = many;
    }
    return m;
  }();
  static const std::map<std::string, std::string> none;
  return language == "en" ? en : language == "es" ? spanish : none;
}

// Latin-1's letters, U+00C0 to U+00FF, lower case and without their accents
// ("" for the signs among them), as Unicode's compatibility decomposition has them.
inline std::string latin1(char32_t c) {
  static const char* const folded[64] = {
      "a",        "a",        "a",        "a", "a",        "a", "\xc3\xa6", "c", "e",        "e",
      "e",        "e",        "i",        "i", "i",        "i", "\xc3\xb0", "n", "o",        "o",
      "o",        "o",        "o",        "",  "\xc3\xb8", "u", "u",        "u", "u",        "y",
      "\xc3\xbe", "\xc3\x9f", "a",        "a", "a",        "a", "a",        "a", "\xc3\xa6", "c",
      "e",        "e",        "e",        "e", "i",        "i", "i",        "i", "\xc3\xb0", "n",
      "o",        "o",        "o",        "o", "o",        "",  "\xc3\xb8", "u", "u",        "u",
      "u",        "y",        "\xc3\xbe", "y"};
  return folded[c - 0xc0];
}

inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Marks a sign that is not ASCII, which goes as punctuation does.
constexpr char kSign = '\x01';

// Latin Extended-A's letters, U+0100 to U+017F, and the comma-below letters
// U+0218 to U+021B, lower case and without their accents, as Unicode's
// compatibility decomposition has them. It leaves some letters of their own
// ("ł", "đ", "œ"): those stay, lower case.
inline std::string latinExtended(char32_t c) {
  switch (c) {
    case 0x110:
    case 0x111:
      return "\xc4\x91";  // đ
    case 0x126:
    case 0x127:
      return "\xc4\xa7";  // ħ
    case 0x131:
      return "\xc4\xb1";  // ı
    case 0x132:
    case 0x133:
      return "ij";
    case 0x138:
      return "\xc4\xb8";  // ĸ
    case 0x13f:
    case 0x140:
      return std::string("l") + kSign;  // a middle dot, which goes as punctuation does
    case 0x141:
    case 0x142:
      return "\xc5\x82";  // ł
    case 0x149:
      return "\xca\xbc"
             "n";
    case 0x14a:
    case 0x14b:
      return "\xc5\x8b";  // ŋ
    case 0x152:
    case 0x153:
      return "\xc5\x93";  // œ
    case 0x166:
    case 0x167:
      return "\xc5\xa7";  // ŧ
    default:
      break;
  }
  if (c >= 0x218 && c <= 0x21b) return c < 0x21a ? "s" : "t";
  static constexpr char folded[] =
      "aaaaaaccccccccdd"   // U+0100
      "**eeeeeeeeeegggg"   // U+0110
      "gggghh**iiiiiiii"   // U+0120
      "i***jjkk*llllll*"   // U+0130
      "***nnnnnn***oooo"   // U+0140
      "oo**rrrrrrssssss"   // U+0150
      "sstttt**uuuuuuuu"   // U+0160
      "uuuuwwyyyzzzzzzs";  // U+0170
  return std::string(1, folded[c - 0x100]);
}

// The modern Greek and Cyrillic letters, U+0386 to U+03CE and U+0400 to U+045F,
// lower case and without their accents, as Unicode's compatibility decomposition
// has them ("й" is "и", "ё" is "е"); a final sigma is a sigma, since a transcript
// may put either there.
inline char32_t greekOrCyrillic(char32_t c) {
  switch (c) {
    case 0x386:
    case 0x3ac:
      return 0x3b1;
    case 0x388:
    case 0x3ad:
      return 0x3b5;
    case 0x389:
    case 0x3ae:
      return 0x3b7;
    case 0x38a:
    case 0x390:
    case 0x3aa:
    case 0x3af:
    case 0x3ca:
      return 0x3b9;
    case 0x38c:
    case 0x3cc:
      return 0x3bf;
    case 0x38e:
    case 0x3ab:
    case 0x3b0:
    case 0x3cb:
    case 0x3cd:
      return 0x3c5;
    case 0x38f:
    case 0x3ce:
      return 0x3c9;
    case 0x3c2:
      return 0x3c3;
    case 0x400:
    case 0x401:
    case 0x450:
    case 0x451:
      return 0x435;
    case 0x403:
    case 0x453:
      return 0x433;
    case 0x407:
    case 0x457:
      return 0x456;
    case 0x40c:
    case 0x45c:
      return 0x43a;
    case 0x40d:
    case 0x419:
    case 0x439:
    case 0x45d:
      return 0x438;
    case 0x40e:
    case 0x45e:
      return 0x443;
    default:
      break;
  }
  if (c >= 0x391 && c <= 0x3a9) return c + 0x20;
  if (c >= 0x400 && c <= 0x40f) return c + 0x50;
  if (c >= 0x410 && c <= 0x42f) return c + 0x20;
  return c;
}

// The text lower case, accents folded, hyphens and dashes as spaces, "%" a word
// of its own and every other sign beyond ASCII kSign; letters beyond the Latin
// and the modern Greek and Cyrillic ones stay as they are.
inline std::string fold(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int length = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    char32_t c = length == 1 ? b : b & (0x3f >> (length - 1));
    for (int k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    i += length;
    if (c == '-' || (c >= 0x2010 && c <= 0x2015)) {
      out += ' ';
    } else if (c == '%') {
      out += " % ";
    } else if (c < 0x80) {
      out += static_cast<char>(std::tolower(static_cast<int>(c)));
    } else if (c == 0x2019) {
      out += '\'';
    } else if (c == 0xa0 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f) {
      out += ' ';
    } else if (c == 0xaa || c == 0xba) {
      out += c == 0xaa ? 'a' : 'o';
    } else if (c == 0xb9 || c == 0xb2 || c == 0xb3) {
      out += c == 0xb9 ? '1' : static_cast<char>('0' + (c - 0xb0));
    } else if (c >= 0xc0 && c <= 0xff) {
      const auto letter = latin1(c);
      out += letter.empty() ? std::string(1, kSign) : letter;
    } else if ((c >= 0x100 && c <= 0x17f) || (c >= 0x218 && c <= 0x21b)) {
      out += latinExtended(c);
    } else if ((c >= 0x386 && c <= 0x3ce && c != 0x387) || (c >= 0x400 && c <= 0x45f)) {
      append(out, greekOrCyrillic(c));
    } else if (c < 0xc0 || c == 0x37e || c == 0x387 || (c >= 0x2000 && c <= 0x206f) ||
               (c >= 0x20a0 && c <= 0x20cf)) {
      out += kSign;
    } else {
      append(out, c);
    }
  }
  return out;
}

inline bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits in groups of three after the language's separator: "2,500" or "2.500".
inline bool grouped(const std::string& word, char separator) {
  std::size_t run = 0, groups = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (isDigit(word[i])) {
      ++run;
    } else if (word[i] == separator && run >= 1 && (groups ? run == 3 : run <= 3)) {
      run = 0;
      ++groups;
    } else {
      return false;
    }
  }
  return groups > 0 && run == 3;
}

}  // namespace words_detail

// The words of a transcript as said, to compare with a reference, in the
// utterance's language ("en", "es" or a tag such as "es-AR"): lower case,
// accents folded ("direccion" is "dirección", "n" is "ñ"), no punctuation but
// apostrophes within a word, a hyphen or dash between two words a space, the
// abbreviations spelt out ("Mr." is "mister", "Sra." is "senora") and numbers
// written in digits said in words ("2,500" is "two thousand five hundred",
// "2.500" in Spanish "dos mil quinientos"); punctuation between digits
// otherwise separates two numbers ("10:30" is "ten thirty"). Numbers stay
// digits in other languages.
inline std::vector<std::string> wordsOf(const std::string& text, const std::string& tag = "en") {
  using namespace words_detail;
  std::string language;
  for (char c : tag) {
    if (c == '-' || c == '_') break;
    language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const bool es = language == "es", spoken = es || language == "en";
  const auto& alike = same(language);
  std::istringstream in(fold(text));
  std::vector<std::string> words;
  for (std::string token; in >> token;) {
    std::size_t first = 0, last = token.size();
    while (first < last && !isWordChar(token[first]) && token[first] != '%') ++first;
    while (last > first && !isWordChar(token[last - 1]) && token[last - 1] != '%') --last;
    const auto bare = token.substr(first, last - first);
    if (spoken && grouped(bare, es ? '.' : ',')) {
      token.clear();
      for (char c : bare)
        if (isDigit(c)) token += c;
    }
    std::string kept;
    for (std::size_t i = 0; i < token.size(); ++i) {
      const char c = token[i];
      if (isWordChar(c) && c != '_') {
        kept += c;
      } else if (c == '\'' || c == '%') {
        kept += c;
      } else if (c != '_' && !kept.empty() && isDigit(kept.back())) {
        // A run of signs between two digits separates two numbers.
        std::size_t j = i;
        while (j < token.size() && !isWordChar(token[j]) && token[j] != '\'') ++j;
        if (j < token.size() && isDigit(token[j])) {
          kept += ' ';
          i = j - 1;
        }
      }
    }
    std::istringstream parts(kept);
    for (std::string word; parts >> word;) {
      const auto begin = word.find_first_not_of('\'');
      if (begin == std::string::npos) continue;
      word = word.substr(begin, word.find_last_not_of('\'') - begin + 1);
      if (const auto it = alike.find(word); it != alike.end()) word = it->second;
      if (spoken && word.size() <= 12 && std::all_of(word.begin(), word.end(), isDigit)) {
        std::vector<std::string> said;
        numberWords(std::stoull(word), es, said);
        for (auto& w : said) {
          const auto it = alike.find(w);
          words.push_back(it != alike.end() ? it->second : w);
        }
      } else if (word != "%") {
        std::istringstream each(word);
        for (std::string w; each >> w;) words.push_back(w);
      }
    }
  }
  return words;
}

// Word errors of `heard` against `said`: substitutions, insertions and deletions
// (the edit distance over words), what every word error rate counts.
inline std::size_t wordErrors(const std::vector<std::string>& heard,
                              const std::vector<std::string>& said) {
  std::vector<std::size_t> row(said.size() + 1);
  for (std::size_t j = 0; j <= said.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= heard.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= said.size(); ++j) {
      const std::size_t up = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (heard[i - 1] == said[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[said.size()];
}

// How many words of `said` come back in `heard`, in order (a longest common
// subsequence): what a transcript kept of what was said.
inline std::size_t wordsInOrder(const std::vector<std::string>& heard,
                                const std::vector<std::string>& said) {
  std::vector<std::size_t> row(said.size() + 1, 0);
  for (const auto& h : heard) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= said.size(); ++j) {
      std::size_t up = row[j];
      row[j] = h == said[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = up;
    }
  }
  return row[said.size()];
}

// Whether a final is the test sentence, "go forward ten meters", as the
// recogniser heard it. Its hypothesis depends on what it heard before and on how
// the server resampled the audio: one word may differ ("go forward to meters"),
// never more.
inline bool isGoForward(const std::string& text) {
  const auto words = wordsOf(text);
  return wordsInOrder(words, {"go", "forward", "ten", "meters"}) >= 3 && words.size() <= 5;
}

}  // namespace test
