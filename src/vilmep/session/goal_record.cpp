#include "vilmep/session/goal_record.hpp"

namespace vilmep {

void to_json(json::Json& j, const FileDelta& d) {
  j = json::Json{{"filepath", d.filepath}, {"deleted", d.deleted}, {"explanation", d.explanation}};
}

void from_json(const json::Json& j, FileDelta& d) {
  j.at("filepath").get_to(d.filepath);
  j.at("deleted").get_to(d.deleted);
  j.at("explanation").get_to(d.explanation);
}

void to_json(json::Json& j, const Clarification& c) {
  j = json::Json{{"question", c.question}, {"answer", c.answer}};
}

void from_json(const json::Json& j, Clarification& c) {
  j.at("question").get_to(c.question);
  j.at("answer").get_to(c.answer);
}

void to_json(json::Json& j, const Proposal& p) {
  j = json::Json{{"text", p.text},
                 {"dev_time", p.dev_time},
                 {"modify_files", p.modify_files},
                 {"context_files", p.context_files},
                 {"remove_files", p.remove_files}};
}

void from_json(const json::Json& j, Proposal& p) {
  j.at("text").get_to(p.text);
  j.at("dev_time").get_to(p.dev_time);
  j.at("modify_files").get_to(p.modify_files);
  j.at("context_files").get_to(p.context_files);
  j.at("remove_files").get_to(p.remove_files);
}

void to_json(json::Json& j, const SubTask& t) {
  j = json::Json{{"task_id", t.task_id},           {"short_desc", t.short_desc},
                 {"instructions", t.instructions}, {"dev_time", t.dev_time},
                 {"modify_files", t.modify_files}, {"context_files", t.context_files},
                 {"remove_files", t.remove_files}};
}

void from_json(const json::Json& j, SubTask& t) {
  j.at("task_id").get_to(t.task_id);
  j.at("short_desc").get_to(t.short_desc);
  j.at("instructions").get_to(t.instructions);
  j.at("dev_time").get_to(t.dev_time);
  j.at("modify_files").get_to(t.modify_files);
  j.at("context_files").get_to(t.context_files);
  j.at("remove_files").get_to(t.remove_files);
}

}  // namespace vilmep
