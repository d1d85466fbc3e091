#include <charconv>
#include <cstring>

#include "platform/linux/pulse_internal.h"

namespace velmor::platform {

// --- queries, all with the connection's lock held ------------------------------------------------

// Asks for the sources; the rows land in `query` by the time the operation is done.
pa_operation* start_list_sources(PulseConnection& c, ListQuery<SourceRow>& query) {
  return pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* q = static_cast<ListQuery<SourceRow>*>(userdata);
        if (eol || !info) {
          q->connection->signal();
          return;
        }
        q->rows.push_back({info->index, info->name ? info->name : "",
                           info->description ? info->description : "", info->sample_spec,
                           info->monitor_of_sink != PA_INVALID_INDEX});
      },
      &query);
}

std::optional<std::vector<SourceRow>> list_sources(PulseConnection& c) {
  ListQuery<SourceRow> query{&c, {}};
  if (!c.finish(start_list_sources(c, query))) return std::nullopt;
  return query.rows;
}

std::optional<Defaults> server_defaults(PulseConnection& c) {
  struct Query {
    PulseConnection* connection;
    std::optional<Defaults> defaults;
  } query{&c, std::nullopt};
  auto* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        if (info) {
          q->defaults = Defaults{info->default_sink_name ? info->default_sink_name : "",
                                 info->default_source_name ? info->default_source_name : ""};
        }
        q->connection->signal();
      },
      &query);
  if (!c.finish(op)) return std::nullopt;
  return query.defaults;
}

std::optional<std::string> sink_monitor(PulseConnection& c, const std::string& sink_name,
                                        std::optional<std::uint32_t> sink_index) {
  struct Query {
    PulseConnection* connection;
    std::optional<std::string> monitor;
  } query{&c, std::nullopt};
  auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (!eol && info && info->monitor_source_name) q->monitor = info->monitor_source_name;
    if (eol || !info) q->connection->signal();
  };
  auto* op = sink_index ? pa_context_get_sink_info_by_index(c.context(), *sink_index, callback, &query)
                        : pa_context_get_sink_info_by_name(c.context(), sink_name.c_str(), callback, &query);
  c.finish(op);
  return query.monitor;
}

std::optional<std::uint32_t> process_id(pa_proplist* properties) {
  const char* text = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!text) return std::nullopt;
  std::uint32_t pid = 0;
  const auto* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, pid);
  if (error != std::errc() || stop != end || pid == 0) return std::nullopt;
  return pid;
}

std::optional<std::vector<SinkInputRow>> list_sink_inputs(PulseConnection& c) {
  ListQuery<SinkInputRow> query{&c, {}};
  auto* op = pa_context_get_sink_input_info_list(
      c.context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
        auto* q = static_cast<ListQuery<SinkInputRow>*>(userdata);
        if (eol || !info) {
          q->connection->signal();
          return;
        }
        q->rows.push_back({info->index, info->sink, process_id(info->proplist), info->corked != 0});
      },
      &query);
  if (!c.finish(op)) return std::nullopt;
  return query.rows;
}

pa_operation* start_list_source_outputs(PulseConnection& c, ListQuery<SourceOutputRow>& query) {
  return pa_context_get_source_output_info_list(
      c.context(),
      [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
        auto* q = static_cast<ListQuery<SourceOutputRow>*>(userdata);
        if (eol || !info) {
          q->connection->signal();
          return;
        }
        q->rows.push_back({info->source, process_id(info->proplist), info->corked != 0});
      },
      &query);
}

// A record stream's buffer: the server's own choices but the fragment.
pa_buffer_attr record_attr(std::uint32_t fragment_bytes) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = fragment_bytes;
  return attr;
}

// Connects a record stream and waits until it runs; the error text when it does not.
Result<void, std::string> connect_record(PulseConnection& c, pa_stream* stream, const char* device,
                                         pa_stream_flags_t flags, std::uint32_t fragment_bytes) {
  const pa_buffer_attr attr = record_attr(fragment_bytes);
  if (pa_stream_connect_record(stream, device, &attr, flags) < 0) return unexpected(c.last_error());
  for (;;) {
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return unexpected(c.last_error());
    pa_threaded_mainloop_wait(c.loop());
  }
}

}  // namespace velmor::platform
