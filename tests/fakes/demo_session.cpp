/*
 * Computes the pipeline's four endpoint documents purely from a start time and the current time.
 * The elapsed time gives a turn number, and the transcripts, listener figures and log are all
 * derived from that number by fixed arithmetic. Nothing is stored between calls, so equal
 * arguments give equal documents within one time zone, and a later `now` continues the same
 * session. The language index ties the tables together: it selects the code, the name, the
 * sentence and the listener pattern.
 */
#include "demo_session.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace quorvel::test {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

struct Language {
  const char* code;
  const char* name;
  int listeners;  // about this many listen at any moment
};
// The order matters: a language's position is also its column in `kSpeech`, and position 0,
// German, supplies the recent transcript.
constexpr std::array<Language, 5> kLanguages{{{"de", "Deutsch", 2},
                                              {"en", "English", 12},
                                              {"fr", "Français", 4},
                                              {"uk", "Українська", 3},
                                              {"es", "Español", 5}}};

// What the speaker says, turn after turn, in the order of kLanguages.
constexpr std::array<std::array<const char*, 5>, 6> kSpeech{{
    {"Guten Abend und willkommen zur Sitzung.", "Good evening and welcome to the session.",
     "Bonsoir et bienvenue à la séance.", "Добрий вечір і ласкаво просимо на засідання.",
     "Buenas noches y bienvenidos a la sesión."},
    {"Wir beginnen mit dem Bericht des Vorstands.", "We begin with the board's report.",
     "Nous commençons par le rapport du conseil.", "Ми починаємо зі звіту правління.",
     "Comenzamos con el informe de la junta."},
    {"Die Zahlen des letzten Quartals liegen Ihnen vor.", "You have the figures for the last quarter.",
     "Vous avez les chiffres du dernier trimestre.", "Цифри за останній квартал перед вами.",
     "Tienen ante ustedes las cifras del último trimestre."},
    {"Gibt es dazu Fragen aus dem Saal?", "Are there any questions from the floor?",
     "Y a-t-il des questions dans la salle ?", "Чи є запитання із зали?", "¿Hay preguntas de la sala?"},
    {"Dann kommen wir zum nächsten Punkt.", "Then we move on to the next item.", "Passons alors au point suivant.",
     "Тоді переходимо до наступного пункту.", "Entonces pasamos al siguiente punto."},
    {"Vielen Dank für Ihre Aufmerksamkeit.", "Thank you for your attention.", "Merci de votre attention.",
     "Дякую за увагу.", "Gracias por su atención."},
}};

constexpr std::int64_t kTranscriptEntries = 50;  // per language, the latest
constexpr std::int64_t kLogLines = 30;

// Turns count from 1 and the six sentences repeat: turn 6 gives the last row and turn 7 the first
// again. Turn 0 must not be passed, as its remainder would be negative and become a huge index.
const char* said(std::int64_t turn, size_t language) {
  return kSpeech[static_cast<size_t>((turn - 1) % static_cast<std::int64_t>(kSpeech.size()))][language];
}

// Listeners come and go by one or two between turns, never below zero.
std::int64_t listeners(size_t language, std::int64_t turn) {
  // The remainder runs from 0 to 3, so the change runs from -1 to 2. For English (index 1) turn 3
  // gives 24 % 4 - 1 = -1, hence 11 listeners, and turn 2 gives 17 % 4 - 1 = 0, hence 12.
  const std::int64_t change = (turn * 7 + static_cast<std::int64_t>(language) * 3) % 4 - 1;
  return std::max<std::int64_t>(0, kLanguages[language].listeners + change);
}

std::string clock_text(Clock::time_point t, const char* format) {
  const time_t seconds = Clock::to_time_t(t);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  // strftime returns the length it wrote, or 0 if the text does not fit in the buffer, which then
  // yields an empty string.
  return std::string(text, strftime(text, sizeof text, format, &local));
}

}  // namespace

Json demo_session(Clock::time_point start, Clock::time_point now) {
  // Dividing two durations gives a whole number rounded toward zero: 7 s is one turn. A `now`
  // before `start` counts as no turns.
  const std::int64_t turns = std::max<std::int64_t>(0, (now - start) / kDemoTurnEvery);
  // At turn 720 the kept entries are 671 to 720. At turn 0 this is 1, so the loop below does not
  // run and the transcript is an empty array.
  const std::int64_t first_kept = std::max<std::int64_t>(1, turns - kTranscriptEntries + 1);

  Json per_lang = Json::object(), listener_max = Json::object(), listener_counts = Json::object();
  Json names = Json::array(), transcripts = Json::object(), live = Json::object();
  for (size_t l = 0; l < kLanguages.size(); ++l) {
    const char* code = kLanguages[l].code;
    // Counts all turns so far, including those that have dropped out of the kept transcript.
    per_lang[code] = turns;
    std::int64_t most = 0;
    // The peak is found afresh over turns 0 to now, so without any stored state it never falls and
    // is never below the current count. The work grows with the session: 721 steps per language
    // after an hour.
    for (std::int64_t t = 0; t <= turns; ++t) most = std::max(most, listeners(l, t));
    listener_max[code] = most;
    listener_counts[code] = listeners(l, turns);
    live[code] = listeners(l, turns);
    names.push_back({{"code", code}, {"name", kLanguages[l].name}});
    Json entries = Json::array();
    for (std::int64_t t = first_kept; t <= turns; ++t) entries.push_back({{"turn", t}, {"text", said(t, l)}});
    transcripts[code] = std::move(entries);
  }
  Json recent = Json::array();
  // The last five German sentences, or fewer early on: turns 716 to 720 at turn 720.
  for (std::int64_t t = std::max<std::int64_t>(1, turns - 4); t <= turns; ++t) recent.push_back(said(t, 0));
  std::string log;
  for (std::int64_t t = std::max<std::int64_t>(1, turns - kLogLines + 1); t <= turns; ++t) {
    // Stamped with the time the turn fell due, not with `now`, so a line keeps its text from one
    // call to the next; turn 12 belongs to start + 60 s.
    log += clock_text(start + t * kDemoTurnEvery, "%H:%M:%S") + " turn " + std::to_string(t) + " ok\n";
  }

  const double start_ts = std::chrono::duration<double>(start.time_since_epoch()).count();
  // Each document sits under a "json" key below its path, which readers have to unwrap.
  return Json{
      {"/status",
       {{"json",
         {{"session_id", "demo-" + clock_text(start, "%Y-%m-%d-%H%M")},
          {"session_start_ts", start_ts},
          {"current_turn", turns},
          {"translations_per_lang", per_lang},
          {"listener_max", listener_max},
          {"listener_counts", listener_counts},
          {"recent_transcript", recent}}}}},
      {"/languages", {{"json", {{"languages", names}}}}},
      {"/transcripts", {{"json", transcripts}}},
      {"/diag",
       {{"json",
         {{"gpu", "NVIDIA RTX 4090"}, {"listeners_live", live}, {"sticky_langs", Json::array({"en", "fr"})}, {"log_tail", log}}}}},
  };
}

}  // namespace quorvel::test
