#pragma once
// The HTML tree the Word export reads: element and text nodes built leniently from the
// preview's HTML. Missing, stray and misnested end tags never fail; page chrome, scripts,
// styles and inline drawings are dropped whole.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html2docx/html_tokenizer.h"

namespace pennoak::html2docx {

class Node {
 public:
  Node() = default;
  ~Node();  // iterative: a tree nested a million deep is freed without deep recursion
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  static std::unique_ptr<Node> element(std::string tag);
  static std::unique_ptr<Node> text_node(std::string text);

  std::string tag;                            // lower case; "" for a text node; "#root"
  std::map<std::string, std::string> attrs;   // lower-case names; valueless attributes map to ""
  std::vector<std::unique_ptr<Node>> children;
  std::string text;                           // a text node's decoded text
  Node* parent = nullptr;

  bool is_text() const { return tag.empty(); }
  // The attribute's value, or "" when there is none.
  const std::string& attr(const std::string& name) const;
  // The class attribute split on white space.
  std::vector<std::string> cls() const;
  // Every descendant element named `name`, depth first, document order; not the node itself.
  std::vector<const Node*> find_all(std::string_view name) const;
  // The first such descendant, or nullptr.
  const Node* find_first(std::string_view name) const;
  // The direct children whose tag is one of `names`, in order.
  std::vector<const Node*> direct(std::initializer_list<std::string_view> names) const;
};

// Every void element of HTML: none of them ever has an end tag or children.
inline constexpr std::string_view VOID_TAGS[] = {"br",    "hr",   "col",  "img",   "link",  "meta",  "input",
                                                 "area",  "base", "embed", "param", "source", "track", "wbr"};
inline constexpr std::string_view SKIP_TAGS[] = {"nav", "svg", "head", "style", "button", "script"};
bool is_void_tag(std::string_view name);
bool is_skip_tag(std::string_view name);

// The lenient tree builder; a token sink.
class Tree final : public TokenSink {
 public:
  Tree();
  void start_tag(const std::string& name, Attributes attrs) override;
  void self_closing_tag(const std::string& name, Attributes attrs) override;
  void end_tag(const std::string& name) override;
  void text(std::string text) override;
  std::unique_ptr<Node> take_root() { return std::move(root_); }

 private:
  void enter(Node* n);
  void leave_to(Node* ancestor);

  std::unique_ptr<Node> root_;
  Node* current_;
  long skip_depth_ = 0;
  // How many nodes of each tag stand on the path from the root to the current node, so a
  // stray end tag is dismissed without walking a deep path.
  std::unordered_map<std::string, long> open_;
};

// The tree of the whole text; its root is tagged "#root". Never fails on malformed markup.
std::unique_ptr<Node> parse(std::string_view html);

}  // namespace pennoak::html2docx
