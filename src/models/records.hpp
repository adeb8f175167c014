/*
 * Plain structs hold database rows, and a static Columns() on the table-backed ones pairs column
 * names with member pointers, which is what the mapper works from. Members left out of Columns()
 * are filled by later steps of a read: a provider for a model, parsed fields for a channel, a
 * channel for a catalogue, a catalogue and an add-on row for a document. Loaded in full, a
 * document leads through Arctype and Channel to the Addtable that names its add-on table.
 * Catalogues and channels hang on shared pointers to const, so many documents can point at one
 * cached record. Code that gets a record from a plain mapper read must expect those extra members
 * to be empty or null.
 */
#pragma once
// Every table of the site the service reads or writes, declared once: the record, its
// table's base name (the session puts the configured prefix in front), its columns and its
// key. Adding a table means adding a record here and nothing in the mapper.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orm/columns.hpp"
#include "orm/value.hpp"
#include "tqtemplate/attribute/attribute.hpp"

namespace models {

// One system variable of the site. The table has no id column; its key is the first column.
struct Sysconfig {
  // When the caller gives no order, the session's lookup sorts by this column descending, so it
  // decides between rows that share a varname: with aid 3 and aid 9 both matching, the row with 9
  // is returned.
  std::int64_t AID = 0;
  // The session finds its two site keys by this name, cfg_cookie_encode and cfg_ai_apikey, and
  // opening fails when either row cannot be read.
  std::string Varname;
  std::string Info;
  std::int64_t Groupid = 0;
  std::string Type;
  // Kept as text whatever Type says. Session::Open moves this string out of the record into its
  // published key, so the record is not to be read for it afterwards.
  std::string Value;

  // The table is a function-local static: it is built on the first call, once even when several
  // threads arrive together, and the returned reference stays valid while the program runs. Being
  // built on demand, it does not depend on the order in which source files initialise their
  // globals.
  static const orm::ColumnTable<Sysconfig>& Columns() {
    // No column is marked kPrimaryKey here, so aid has to stay first in the list to remain the
    // key. The base name also appears in error texts: with the prefix "a_", a failed key read is
    // reported as "a_sysconfig varname=cfg_ai_apikey: " and the cause.
    static const orm::ColumnTable<Sysconfig> table{
        "sysconfig",
        {orm::Col("aid", &Sysconfig::AID), orm::Col("varname", &Sysconfig::Varname),
         orm::Col("info", &Sysconfig::Info), orm::Col("groupid", &Sysconfig::Groupid),
         orm::Col("type", &Sysconfig::Type), orm::Col("value", &Sysconfig::Value)}};
    return table;
  }
};

// AI and AIModel refer to each other. AIModel holds an AI by value and so needs the full type
// first, while a vector member may be declared with an incomplete element type; hence this
// declaration, then AI, then AIModel. Turning Models into a plain member or an array would not
// compile.
struct AIModel;

// One provider: an OpenAI-compatible endpoint and its key.
struct AI {
  std::int64_t ID = 0;
  std::string Title;
  std::string APIKey;
  std::string BaseURL;  // empty: the client's default endpoint
  std::string Description;
  std::string Company;
  std::string Website;
  std::vector<AIModel> Models;  // related through AIModel::AIID; never loaded here

  // Models has no column, so reading a provider row leaves it empty; an empty vector does not mean
  // that no model uses the provider.
  static const orm::ColumnTable<AI>& Columns() {
    static const orm::ColumnTable<AI> table{
        "ai",
        {orm::Col("id", &AI::ID, orm::kPrimaryKey), orm::Col("title", &AI::Title),
         orm::Col("apikey", &AI::APIKey), orm::Col("baseurl", &AI::BaseURL),
         orm::Col("description", &AI::Description), orm::Col("company", &AI::Company),
         orm::Col("website", &AI::Website)}};
    return table;
  }
};

struct AIModel {
  std::int64_t ID = 0;
  // Points at AI::ID. With 0, or with an id that has no row, the model is still read successfully:
  // an AIID of 5 without a provider 5 leaves AIID at 5 and AI.ID at 0.
  std::int64_t AIID = 0;
  std::string Model;
  std::string Title;
  std::string Description;
  // The stored mark of this row alone. It differs from OnlyDefault: if two models are both marked,
  // each has its mark here, yet OnlyDefault is false for both.
  std::int64_t Isdefault = 0;
  // The type is written models::AI because the member has the same name and hides the type inside
  // this struct.
  models::AI AI;  // filled by AIGetModelByID
  // Filled by AIGetModelByID: the model was the only default when read, so a mark of it
  // would have changed no row.
  bool OnlyDefault = false;

  // AI and OnlyDefault are not columns of the table. A model read by any way other than
  // AIGetModelByID has them at their defaults, where false says nothing about the other models.
  static const orm::ColumnTable<AIModel>& Columns() {
    static const orm::ColumnTable<AIModel> table{
        "ai_model",
        {orm::Col("id", &AIModel::ID, orm::kPrimaryKey), orm::Col("aiid", &AIModel::AIID),
         orm::Col("model", &AIModel::Model), orm::Col("title", &AIModel::Title),
         orm::Col("description", &AIModel::Description),
         orm::Col("isdefault", &AIModel::Isdefault)}};
    return table;
  }
};

// The prompt template of one writing task.
struct AIPrompt {
  std::int64_t ID = 0;
  // Prompts are looked up by this name rather than by ID, so renaming a row cuts it off from the
  // task that asks for the old name.
  std::string PName;
  std::string Title;
  // An 8-bit integer is a character type on the usual platforms, so writing it to a stream prints
  // a character; convert it to int first to print the number.
  std::uint8_t IsSystem = 0;
  std::string Description;
  std::string Info;
  std::string Prompt;
  std::string DFPrompt;

  static const orm::ColumnTable<AIPrompt>& Columns() {
    static const orm::ColumnTable<AIPrompt> table{
        "ai_prompt",
        {orm::Col("id", &AIPrompt::ID, orm::kPrimaryKey), orm::Col("pname", &AIPrompt::PName),
         orm::Col("title", &AIPrompt::Title), orm::Col("issystem", &AIPrompt::IsSystem),
         orm::Col("description", &AIPrompt::Description), orm::Col("info", &AIPrompt::Info),
         orm::Col("prompt", &AIPrompt::Prompt), orm::Col("dfprompt", &AIPrompt::DFPrompt)}};
    return table;
  }
};

// One AI call and its token usage.
struct AILog {
  std::uint32_t Lid = 0;
  std::int64_t AdminID = 0;
  std::int64_t AIMid = 0;
  // The log row carries the model and prompt names as text of its own, so reading them back needs
  // no join with the other tables.
  std::string Model;
  std::string PName;
  std::string Prompt;
  std::string CIP;
  std::uint32_t DTime = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  // A column in its own right: nothing in the record computes it from the two counts above or
  // checks it against their sum, so whoever fills the row must set all three.
  std::int64_t TotalTokens = 0;

  static const orm::ColumnTable<AILog>& Columns() {
    // Column names are spelled out and not derived from the members, which matters here:
    // PromptTokens maps to prompt_tokens, with an underscore that lowercasing the member name
    // would not give.
    static const orm::ColumnTable<AILog> table{
        "ai_log",
        {orm::Col("lid", &AILog::Lid, orm::kPrimaryKey), orm::Col("adminid", &AILog::AdminID),
         orm::Col("aimid", &AILog::AIMid), orm::Col("model", &AILog::Model),
         orm::Col("pname", &AILog::PName), orm::Col("prompt", &AILog::Prompt),
         orm::Col("cip", &AILog::CIP), orm::Col("dtime", &AILog::DTime),
         orm::Col("prompt_tokens", &AILog::PromptTokens),
         orm::Col("completion_tokens", &AILog::CompletionTokens),
         orm::Col("total_tokens", &AILog::TotalTokens)}};
    return table;
  }
};

// One field of a channel's field set: «<field:body itemname='正文'>…</field:body>».
struct Field {
  std::string Name;
  attribute::Items Attrs;  // without the tag name
  std::string Inner;       // empty for a self-closing tag
};

// One channel: the content model that names a document's add-on table and fields.
struct Channeltype {
  // Holds at most 32767, although Arctype::Channeltype and the lookup by id carry the same id in
  // 64 bits.
  std::int16_t Id = 0;
  std::string Nid;
  std::string Typename;
  std::string Maintable;
  std::string Addtable;  // the add-on table's whole name, used without a prefix
  std::string Addcon;
  std::string Mancon;
  std::string Editcon;
  std::string Useraddcon;
  std::string Usermancon;
  std::string Usereditcon;
  // The raw text from which ChanneltypeGetOne produces Fields. Text that does not parse fails the
  // whole read, so a channel obtained that way has both members in agreement; changing one later
  // does not update the other.
  std::string Fieldset;
  std::string Listfields;
  std::string Allfields;
  std::int16_t Issystem = 0;
  std::int16_t Isshow = 0;
  std::int16_t Issend = 0;
  std::int16_t Arcsta = 0;
  std::string Usertype;
  std::int16_t Sendrank = 0;
  std::int16_t Isdefault = 0;
  std::int8_t Needdes = 0;
  std::int8_t Needpic = 0;
  std::string Titlename;
  std::int16_t Onlyone = 0;
  std::uint16_t Dfcid = 0;
  std::vector<Field> Fields;  // the parsed field set, in the order of its tags

  // Fields is left out because it is derived from the fieldset column. A row that has only been
  // mapped still has Fields empty, even when Fieldset holds text.
  static const orm::ColumnTable<Channeltype>& Columns() {
    using C = Channeltype;
    static const orm::ColumnTable<C> table{
        "channeltype",
        {orm::Col("id", &C::Id, orm::kPrimaryKey), orm::Col("nid", &C::Nid),
         orm::Col("typename", &C::Typename),       orm::Col("maintable", &C::Maintable),
         orm::Col("addtable", &C::Addtable),       orm::Col("addcon", &C::Addcon),
         orm::Col("mancon", &C::Mancon),           orm::Col("editcon", &C::Editcon),
         orm::Col("useraddcon", &C::Useraddcon),   orm::Col("usermancon", &C::Usermancon),
         orm::Col("usereditcon", &C::Usereditcon), orm::Col("fieldset", &C::Fieldset),
         orm::Col("listfields", &C::Listfields),   orm::Col("allfields", &C::Allfields),
         orm::Col("issystem", &C::Issystem),       orm::Col("isshow", &C::Isshow),
         orm::Col("issend", &C::Issend),           orm::Col("arcsta", &C::Arcsta),
         orm::Col("usertype", &C::Usertype),       orm::Col("sendrank", &C::Sendrank),
         orm::Col("isdefault", &C::Isdefault),     orm::Col("needdes", &C::Needdes),
         orm::Col("needpic", &C::Needpic),         orm::Col("titlename", &C::Titlename),
         orm::Col("onlyone", &C::Onlyone),         orm::Col("dfcid", &C::Dfcid)}};
    return table;
  }
};

// One catalogue (a column of the site).
struct Arctype {
  std::int64_t ID = 0;
  std::int64_t Reid = 0;
  std::int64_t Topid = 0;
  std::int64_t Sortrank = 0;
  std::string Typename;
  std::string Cnoverview;
  std::string Enname;
  std::string Enoverview;
  std::string Bigpic;
  std::string Litimg;
  std::string Typedir;
  std::int16_t Isdefault = 0;
  std::string Defaultname;
  std::int16_t Issend = 0;
  // This name hides the record type Channeltype inside the struct, which is why Channel below is
  // declared with models::Channeltype.
  std::int64_t Channeltype = 0;  // the channel's id
  std::int16_t Maxpage = 0;
  std::int64_t Ispart = 0;
  std::int64_t Corank = 0;
  std::string Tempindex;
  std::string Templist;
  std::string Temparticle;
  std::string Namerule;
  std::string Namerule2;
  std::string Modname;
  std::string Description;
  std::string Keywords;
  std::string Seotitle;
  std::int64_t Moresite = 0;
  std::string Sitepath;
  std::string Siteurl;
  std::uint16_t Ishidden = 0;
  std::int64_t Cross = 0;
  std::string Crossid;
  // Can be large, so code that needs just names should read ArctypeName instead of this record.
  std::string Content;
  std::string Smalltypes;
  std::int64_t Apienabled = 0;
  std::string Apikey;
  // Shared with the record cache and never changed once read.
  std::shared_ptr<const models::Channeltype> Channel;
  // Not a column, so mapping a row leaves it empty.
  std::string URI;

  // Channel and URI are absent because they are not read from this row. ArctypeGetOne fails when
  // the channel cannot be read, but ArctypeGetAll still returns the catalogue, so code that walks
  // such a list must test Channel for null.
  static const orm::ColumnTable<Arctype>& Columns() {
    using C = Arctype;
    // The compiler checks that a member exists, not that it belongs to the column beside it.
    // Swapping two string members, such as Templist and Tempindex, would build and silently
    // exchange their values.
    static const orm::ColumnTable<C> table{"arctype",
                                           {orm::Col("id", &C::ID, orm::kPrimaryKey),
                                            orm::Col("reid", &C::Reid),
                                            orm::Col("topid", &C::Topid),
                                            orm::Col("sortrank", &C::Sortrank),
                                            orm::Col("typename", &C::Typename),
                                            orm::Col("cnoverview", &C::Cnoverview),
                                            orm::Col("enname", &C::Enname),
                                            orm::Col("enoverview", &C::Enoverview),
                                            orm::Col("bigpic", &C::Bigpic),
                                            orm::Col("litimg", &C::Litimg),
                                            orm::Col("typedir", &C::Typedir),
                                            orm::Col("isdefault", &C::Isdefault),
                                            orm::Col("defaultname", &C::Defaultname),
                                            orm::Col("issend", &C::Issend),
                                            orm::Col("channeltype", &C::Channeltype),
                                            orm::Col("maxpage", &C::Maxpage),
                                            orm::Col("ispart", &C::Ispart),
                                            orm::Col("corank", &C::Corank),
                                            orm::Col("tempindex", &C::Tempindex),
                                            orm::Col("templist", &C::Templist),
                                            orm::Col("temparticle", &C::Temparticle),
                                            orm::Col("namerule", &C::Namerule),
                                            orm::Col("namerule2", &C::Namerule2),
                                            orm::Col("modname", &C::Modname),
                                            orm::Col("description", &C::Description),
                                            orm::Col("keywords", &C::Keywords),
                                            orm::Col("seotitle", &C::Seotitle),
                                            orm::Col("moresite", &C::Moresite),
                                            orm::Col("sitepath", &C::Sitepath),
                                            orm::Col("siteurl", &C::Siteurl),
                                            orm::Col("ishidden", &C::Ishidden),
                                            orm::Col("cross", &C::Cross),
                                            orm::Col("crossid", &C::Crossid),
                                            orm::Col("content", &C::Content),
                                            orm::Col("smalltypes", &C::Smalltypes),
                                            orm::Col("apienabled", &C::Apienabled),
                                            orm::Col("apikey", &C::Apikey)}};
    return table;
  }
};

// A catalogue's id and name: all that a list of catalogues prints, read without the rest of
// the row (its content may be a whole page).
struct ArctypeName {
  std::int64_t ID = 0;
  // Supplies the name in the printed list: ID 7 with the name News becomes the line "ID:7 News".
  std::string Typename;

  // Names the same table as Arctype, so a renamed id or typename column has to be changed in both
  // places. A condition may still filter on columns not listed here, since SQL does not require a
  // filtered column to be selected.
  static const orm::ColumnTable<ArctypeName>& Columns() {
    using C = ArctypeName;
    static const orm::ColumnTable<C> table{
        "arctype", {orm::Col("id", &C::ID, orm::kPrimaryKey), orm::Col("typename", &C::Typename)}};
    return table;
  }
};

// One document.
struct Archives {
  std::int64_t ID = 0;
  std::int64_t Typeid = 0;
  std::string Typeid2;
  std::int64_t Sortrank = 0;
  std::string Flag;
  std::int64_t Ismake = 0;
  std::int64_t Channel = 0;  // the channel is taken from the catalogue, not from here
  std::int64_t Arcrank = 0;
  std::int64_t Click = 0;
  std::int64_t Money = 0;
  std::string Title;
  std::string Shorttitle;
  std::string Color;
  std::string Writer;
  std::string Source;
  std::string Litpic;
  std::int64_t Pubdate = 0;
  std::int64_t Senddate = 0;
  std::int64_t Mid = 0;
  std::string Keywords;
  std::int64_t Lastpost = 0;
  std::int64_t Scores = 0;
  std::int64_t Goodpost = 0;
  std::int64_t Badpost = 0;
  std::int64_t Voteid = 0;
  std::int64_t Notpost = 0;
  std::string Description;
  std::string Filename;
  std::int64_t Dutyadmin = 0;
  std::int64_t Mtype = 0;
  std::int64_t Weight = 0;
  // The document's catalogue, shared with the record cache.
  std::shared_ptr<const models::Arctype> Arctype;
  // The add-on row: each column's name and its value as the database reported it.
  std::map<std::string, orm::Value> Addon;
  // Set apart from the mapped columns, so it is empty until the read that works out the address
  // has filled it.
  std::string URI;

  // Arctype, Addon and URI come from the further steps of ArchivesGetOne. The add-on table differs
  // from channel to channel, so its columns are known only at run time and go into a map by name
  // instead of a list like this one. An empty Addon may also mean that the row could not be read,
  // since that is not reported as an error.
  static const orm::ColumnTable<Archives>& Columns() {
    using C = Archives;
    static const orm::ColumnTable<C> table{"archives",
                                           {orm::Col("id", &C::ID, orm::kPrimaryKey),
                                            orm::Col("typeid", &C::Typeid),
                                            orm::Col("typeid2", &C::Typeid2),
                                            orm::Col("sortrank", &C::Sortrank),
                                            orm::Col("flag", &C::Flag),
                                            orm::Col("ismake", &C::Ismake),
                                            orm::Col("channel", &C::Channel),
                                            orm::Col("arcrank", &C::Arcrank),
                                            orm::Col("click", &C::Click),
                                            orm::Col("money", &C::Money),
                                            orm::Col("title", &C::Title),
                                            orm::Col("shorttitle", &C::Shorttitle),
                                            orm::Col("color", &C::Color),
                                            orm::Col("writer", &C::Writer),
                                            orm::Col("source", &C::Source),
                                            orm::Col("litpic", &C::Litpic),
                                            orm::Col("pubdate", &C::Pubdate),
                                            orm::Col("senddate", &C::Senddate),
                                            orm::Col("mid", &C::Mid),
                                            orm::Col("keywords", &C::Keywords),
                                            orm::Col("lastpost", &C::Lastpost),
                                            orm::Col("scores", &C::Scores),
                                            orm::Col("goodpost", &C::Goodpost),
                                            orm::Col("badpost", &C::Badpost),
                                            orm::Col("voteid", &C::Voteid),
                                            orm::Col("notpost", &C::Notpost),
                                            orm::Col("description", &C::Description),
                                            orm::Col("filename", &C::Filename),
                                            orm::Col("dutyadmin", &C::Dutyadmin),
                                            orm::Col("mtype", &C::Mtype),
                                            orm::Col("weight", &C::Weight)}};
    return table;
  }
};

}  // namespace models
