// WebKit, with its JavaScript engine, its HTTP library and the hundred libraries they bring, is
// loaded only when the first view is built, once the tray is up: linked into the program, loading
// and relocating them took more than half of the time before the tray. The program calls the
// functions by their own names; each name here is a jump through a slot that load_webkit fills.
#include <dlfcn.h>

#include <string>

#include "platform/linux/gtk_internal.h"

#if defined(VELMOR_WEBKIT_LINKED)

// Linked into the program (the build does that where the jumps below are not written): WebKit is
// there from the start.
namespace velmor::platform::gtk {
Result<void, std::string> load_webkit() { return {}; }
}  // namespace velmor::platform::gtk

#else

#if !defined(__x86_64__)
#error "the jumps into WebKit are written for x86-64; build with WebKit linked (VELMOR_WEBKIT_LINKED)"
#endif

// Every WebKit, JavaScriptCore and libsoup function the program calls.
#define VELMOR_WEBKIT_FUNCTIONS(X)                                          \
  X(jsc_context_get_type)                                                   \
  X(jsc_value_get_context)                                                  \
  X(jsc_value_is_object)                                                    \
  X(jsc_value_is_string)                                                    \
  X(jsc_value_new_from_json)                                                \
  X(jsc_value_object_get_property)                                          \
  X(jsc_value_to_json)                                                      \
  X(jsc_value_to_string_as_bytes)                                           \
  X(soup_message_headers_append)                                            \
  X(soup_message_headers_new)                                               \
  X(webkit_feature_get_identifier)                                          \
  X(webkit_feature_list_get)                                                \
  X(webkit_feature_list_get_length)                                         \
  X(webkit_feature_list_unref)                                              \
  X(webkit_navigation_action_get_request)                                   \
  X(webkit_navigation_policy_decision_get_navigation_action)                \
  X(webkit_navigation_policy_decision_get_type)                             \
  X(webkit_policy_decision_ignore)                                          \
  X(webkit_policy_decision_use)                                             \
  X(webkit_script_message_reply_ref)                                        \
  X(webkit_script_message_reply_return_error_message)                       \
  X(webkit_script_message_reply_return_value)                               \
  X(webkit_script_message_reply_unref)                                      \
  X(webkit_security_manager_register_uri_scheme_as_secure)                  \
  X(webkit_settings_get_all_features)                                       \
  X(webkit_settings_new)                                                    \
  X(webkit_settings_set_allow_file_access_from_file_urls)                   \
  X(webkit_settings_set_allow_universal_access_from_file_urls)              \
  X(webkit_settings_set_enable_back_forward_navigation_gestures)            \
  X(webkit_settings_set_enable_developer_extras)                            \
  X(webkit_settings_set_enable_write_console_messages_to_stdout)            \
  X(webkit_settings_set_feature_enabled)                                    \
  X(webkit_settings_set_hardware_acceleration_policy)                       \
  X(webkit_settings_set_javascript_can_open_windows_automatically)          \
  X(webkit_uri_request_get_uri)                                             \
  X(webkit_uri_scheme_request_finish_error)                                 \
  X(webkit_uri_scheme_request_finish_with_response)                         \
  X(webkit_uri_scheme_request_get_path)                                     \
  X(webkit_uri_scheme_request_get_uri)                                      \
  X(webkit_uri_scheme_response_new)                                         \
  X(webkit_uri_scheme_response_set_content_type)                            \
  X(webkit_uri_scheme_response_set_http_headers)                            \
  X(webkit_uri_scheme_response_set_status)                                  \
  X(webkit_user_content_manager_add_script)                                 \
  X(webkit_user_content_manager_add_style_sheet)                            \
  X(webkit_user_content_manager_new)                                        \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                                 \
  X(webkit_user_script_unref)                                               \
  X(webkit_user_style_sheet_new)                                            \
  X(webkit_user_style_sheet_unref)                                          \
  X(webkit_web_context_get_security_manager)                                \
  X(webkit_web_context_new_with_website_data_manager)                       \
  X(webkit_web_context_register_uri_scheme)                                 \
  X(webkit_web_context_set_cache_model)                                     \
  X(webkit_web_context_set_preferred_languages)                             \
  X(webkit_web_view_call_async_javascript_function)                         \
  X(webkit_web_view_call_async_javascript_function_finish)                  \
  X(webkit_web_view_evaluate_javascript)                                    \
  X(webkit_web_view_get_type)                                               \
  X(webkit_web_view_get_uri)                                                \
  X(webkit_web_view_load_uri)                                               \
  X(webkit_web_view_set_background_color)                                   \
  X(webkit_website_data_manager_new_ephemeral)

extern "C" {
#define VELMOR_WEBKIT_SLOT(name) \
  __attribute__((visibility("hidden"))) void* velmor_webkit_slot_##name = nullptr;
VELMOR_WEBKIT_FUNCTIONS(VELMOR_WEBKIT_SLOT)
#undef VELMOR_WEBKIT_SLOT
}

// A jump keeps the caller's arguments and return address as they are, whatever the signature. The
// section is given back afterwards: what the compiler writes next stays where it put it.
#define VELMOR_WEBKIT_JUMP(name)           \
  asm(".pushsection .text\n"               \
      ".globl " #name                      \
      "\n"                                 \
      ".hidden " #name                     \
      "\n"                                 \
      ".type " #name ", @function\n" #name \
      ":\n"                                \
      "  jmp *velmor_webkit_slot_" #name   \
      "(%rip)\n"                           \
      ".size " #name ", .-" #name          \
      "\n"                                 \
      ".popsection\n");
VELMOR_WEBKIT_FUNCTIONS(VELMOR_WEBKIT_JUMP)
#undef VELMOR_WEBKIT_JUMP

namespace velmor::platform::gtk {

Result<void, std::string> load_webkit() {
  // Main thread only, like every call into WebKit.
  static std::optional<Result<void, std::string>> loaded;
  if (loaded) return *loaded;
  loaded = [&]() -> Result<void, std::string> {
    void* library = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
      const char* error = dlerror();
      return unexpected(std::string(error ? error : "libwebkit2gtk-4.1.so.0 could not be loaded"));
    }
    std::string missing;
#define VELMOR_WEBKIT_FILL(name)                     \
  velmor_webkit_slot_##name = dlsym(library, #name); \
  if (!velmor_webkit_slot_##name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    VELMOR_WEBKIT_FUNCTIONS(VELMOR_WEBKIT_FILL)
#undef VELMOR_WEBKIT_FILL
    if (!missing.empty()) return unexpected("WebKit has no " + missing);
    return {};
  }();
  return *loaded;
}

}  // namespace velmor::platform::gtk

#endif  // VELMOR_WEBKIT_LINKED
