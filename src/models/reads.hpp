#pragma once
// What a stream reads of the site, awaited on the stream's own event loop: the task's prompt,
// the model with its provider, and the content that fills the prompt.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"
#include "models/shared_reads.hpp"
#include "orm/session.hpp"

namespace cache {
class Cache;
}

namespace models {

class Session;

// A task's prompt and a model, each read or failed on its own.
struct PromptAndModel {
  common::Result<AIPrompt> prompt;
  common::Result<AIModel> model;
};

// The reads of a stream. Each may be shared by the streams of a loop that ask for the same
// thing at the same moment; every caller gets rows read after it asked.
class Reads {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using SharedText = std::shared_ptr<const std::string>;

  virtual ~Reads() = default;

  // The prompt of a task, by its name, and the model with its provider; the streams that share
  // the read share the one result.
  virtual Awaitable<std::shared_ptr<const PromptAndModel>> Lookup(std::string pname,
                                                                  std::int64_t model_id) = 0;
  // The document with its catalogue, its add-on row and its address.
  virtual Awaitable<common::Result<Archives>> Document(std::int64_t aid) = 0;
  // The catalogue with its channel.
  virtual Awaitable<common::Result<Arctype>> Catalogue(std::int64_t tid) = 0;
  // "栏目信息：" and a line "ID:<id> <name>" for every catalogue that is not a cover page.
  virtual Awaitable<common::Result<SharedText>> CatalogueList() = 0;
};

// The reads from the site's database.
class SiteReads final : public Reads {
 public:
  explicit SiteReads(const Session& session);
  ~SiteReads() override;
  SiteReads(const SiteReads&) = delete;
  SiteReads& operator=(const SiteReads&) = delete;

  // In one statement when both are there; a failure is told by each read on its own.
  Awaitable<std::shared_ptr<const PromptAndModel>> Lookup(std::string pname,
                                                          std::int64_t model_id) override;
  Awaitable<common::Result<Archives>> Document(std::int64_t aid) override;
  Awaitable<common::Result<Arctype>> Catalogue(std::int64_t tid) override;
  Awaitable<common::Result<SharedText>> CatalogueList() override;

  // The reads behind them, each on its own.
  //
  // The model with its provider in AI, in one statement. A provider row that is missing, or
  // an AIID of 0, leaves AI empty and is no error. OnlyDefault says whether the model already
  // is the only default one.
  [[nodiscard]] Awaitable<common::Result<AIModel>> AIGetModelByID(std::int64_t id) const;
  [[nodiscard]] Awaitable<common::Result<AIPrompt>> AIGetPromptByPName(std::string pname) const;
  // Both in one statement: no row when either is missing (nothing is said of which).
  [[nodiscard]] Awaitable<common::Result<std::optional<PromptAndModel>>> AIGetPromptAndModel(
      std::string pname, std::int64_t model_id) const;
  // Catalogues and channels are kept in the record cache for 30 minutes; a cached record
  // is shared by every caller and never changed after it is stored.
  // The document that matches, with its catalogue (from the cache), its add-on row and
  // its address. An add-on row that cannot be read leaves Addon empty and is no error.
  [[nodiscard]] Awaitable<common::Result<Archives>> ArchivesGetOne(orm::Cond cond) const;
  // The catalogue with that id, with its channel, from the cache or read and then cached.
  [[nodiscard]] Awaitable<common::Result<std::shared_ptr<const Arctype>>> ArctypeGetOneByID(
      std::int64_t id) const;
  // The first catalogue that matches, with its channel; a channel that cannot be read
  // fails the read.
  [[nodiscard]] Awaitable<common::Result<Arctype>> ArctypeGetOne(orm::Cond cond) const;
  // Every catalogue that matches, in the database's order, each with its channel where
  // the channel could be read.
  [[nodiscard]] Awaitable<common::Result<std::vector<Arctype>>> ArctypeGetAll(orm::Cond cond) const;
  // The id and name of every catalogue that matches, in the database's order, each handed to
  // `each` as it is read: only those two columns are read and no row is kept.
  [[nodiscard]] Awaitable<common::Error> ArctypeNamesEach(
      orm::Cond cond, std::function<common::Error(ArctypeName&&)> each) const;
  // The channel with that id, with its fields, from the cache or read and then cached.
  [[nodiscard]] Awaitable<common::Result<std::shared_ptr<const Channeltype>>> ChanneltypeGetOneByID(
      std::int64_t id) const;
  // The first channel that matches, with its field set parsed; a field set that does not
  // parse fails the read.
  [[nodiscard]] Awaitable<common::Result<Channeltype>> ChanneltypeGetOne(orm::Cond cond) const;
  // The cache of catalogues and channels.
  [[nodiscard]] cache::Cache& Records() const { return *records_; }

 private:
  [[nodiscard]] Awaitable<common::Result<PromptAndModel>> lookup(std::string pname,
                                                                 std::int64_t model_id) const;
  [[nodiscard]] Awaitable<common::Result<std::string>> catalogueListText() const;

  const Session& session_;
  std::unique_ptr<cache::Cache> records_;
  SharedReads<std::pair<std::string, std::int64_t>, PromptAndModel> lookups_;
  SharedReads<std::string, SharedText> catalogue_texts_;  // by key
};

}  // namespace models
