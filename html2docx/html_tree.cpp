/*
 * Builds a node tree from the tokenizer's events and answers queries on it. parse feeds a Tree,
 * which appends each node under current_, the innermost open element; start tags move current_
 * down and end tags move it up. open_ counts the open elements by name and must change in step
 * with current_. While skip_depth_ is above zero, events only adjust that depth and add nothing.
 * Walks and destruction use explicit stacks, so deeply nested input can't exhaust the call stack.
 */
#include "html2docx/html_tree.h"

#include <algorithm>

#include "common/text.h"

namespace pennoak::html2docx {
namespace {

// The parent owns the child. The returned pointer stays valid when children grows, because only
// the unique_ptrs move.
Node* append(Node* parent, std::unique_ptr<Node> child) {
  child->parent = parent;
  parent->children.push_back(std::move(child));
  return parent->children.back().get();
}

std::unique_ptr<Node> make_element(const std::string& name, Attributes attrs) {
  auto n = Node::element(text::lower_ascii(name));
  // A repeated attribute overwrites the earlier one: id=a id=b leaves b.
  for (auto& [k, v] : attrs) n->attrs[text::lower_ascii(k)] = std::move(v);
  return n;
}

// Depth first, a node before its descendants, without recursion.
template <class Visit>
void walk(const Node& from, Visit visit) {
  std::vector<const Node*> stack;
  // Pushed in reverse so that the first child is popped first. The starting node itself is not
  // visited.
  for (auto it = from.children.rbegin(); it != from.children.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // A visitor ends the whole walk by returning false.
    if (!visit(*n)) return;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
}

}  // namespace

Node::~Node() {
  std::vector<std::unique_ptr<Node>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    // The children are taken over before n is destroyed at the end of the round, so its own
    // destructor finds nothing left and recursion stays one level deep.
    for (auto& c : n->children) pending.push_back(std::move(c));
    n->children.clear();
  }
}

std::unique_ptr<Node> Node::element(std::string tag) {
  auto n = std::make_unique<Node>();
  n->tag = std::move(tag);
  return n;
}

std::unique_ptr<Node> Node::text_node(std::string text) {
  auto n = std::make_unique<Node>();
  n->text = std::move(text);
  return n;
}

// A missing attribute and an empty one look the same to the caller. The shared empty string lets
// both cases return a reference.
const std::string& Node::attr(const std::string& name) const {
  static const std::string none;
  auto it = attrs.find(name);
  return it == attrs.end() ? none : it->second;
}

std::vector<std::string> Node::cls() const {
  std::vector<std::string> out;
  const std::string& v = attr("class");
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == '\f')) ++i;
    const std::size_t start = i;
    while (i < v.size() && !(v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == '\f')) ++i;
    // Trailing blanks lead to one more round with an empty name, which is dropped here. Repeated
    // names stay: "a  b a" gives a, b, a.
    if (i > start) out.push_back(v.substr(start, i - start));
  }
  return out;
}

// Descendants in document order. Parsed tags are stored in lower case and compared exactly, so
// name must be lower case too.
std::vector<const Node*> Node::find_all(std::string_view name) const {
  std::vector<const Node*> out;
  walk(*this, [&](const Node& n) {
    if (!n.is_text() && n.tag == name) out.push_back(&n);
    return true;
  });
  return out;
}

const Node* Node::find_first(std::string_view name) const {
  const Node* found = nullptr;
  walk(*this, [&](const Node& n) {
    if (!n.is_text() && n.tag == name) found = &n;
    return found == nullptr;
  });
  return found;
}

std::vector<const Node*> Node::direct(std::initializer_list<std::string_view> names) const {
  std::vector<const Node*> out;
  for (const auto& c : children)
    if (!c->is_text() && std::find(names.begin(), names.end(), c->tag) != names.end()) out.push_back(c.get());
  return out;
}

bool is_void_tag(std::string_view name) { return std::find(std::begin(VOID_TAGS), std::end(VOID_TAGS), name) != std::end(VOID_TAGS); }
bool is_skip_tag(std::string_view name) { return std::find(std::begin(SKIP_TAGS), std::end(SKIP_TAGS), name) != std::end(SKIP_TAGS); }

Tree::Tree() : root_(Node::element("#root")), current_(root_.get()) {}

void Tree::start_tag(const std::string& raw_name, Attributes attrs) {
  const std::string name = text::lower_ascii(raw_name);
  if (skip_depth_ > 0) {
    // Void tags have no end tag to bring the depth down again, so they don't raise it.
    if (!is_void_tag(name)) ++skip_depth_;
    return;
  }
  if (is_skip_tag(name)) {
    // The skipped element counts as level 1. A <b> inside makes it 2, </b> brings it back to 1,
    // and the element's own end tag to 0.
    skip_depth_ = 1;
    return;
  }
  auto node = make_element(name, std::move(attrs));
  // An open p or li closes when the next one starts; only the current node is compared.
  if ((name == "p" || name == "li") && current_->tag == name) leave_to(current_->parent ? current_->parent : root_.get());
  Node* added = append(current_, std::move(node));
  // A void element is never entered, so what follows becomes its sibling.
  if (!is_void_tag(name)) enter(added);
}

void Tree::enter(Node* n) {
  ++open_[n->tag];
  current_ = n;
}

void Tree::leave_to(Node* ancestor) {
  // Each element left on the way is uncounted, also those closed implicitly: in <b><i>x</b> both
  // go, and a later </i> finds nothing open. The ancestor stays open and counted.
  for (; current_ != ancestor && current_ != root_.get(); current_ = current_->parent) --open_[current_->tag];
  current_ = ancestor;
}

void Tree::self_closing_tag(const std::string& raw_name, Attributes attrs) {
  const std::string name = text::lower_ascii(raw_name);
  if (skip_depth_ > 0 || is_skip_tag(name)) return;
  // Added but not entered, so <div/> never gets children.
  append(current_, make_element(name, std::move(attrs)));
}

void Tree::end_tag(const std::string& raw_name) {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return;
  }
  const std::string name = text::lower_ascii(raw_name);
  if (is_void_tag(name)) return;
  auto open = open_.find(name);
  // Stray end tags stop here, which saves a climb through all open elements for each of them.
  if (open == open_.end() || open->second <= 0) return;
  for (Node* n = current_; n && n != root_.get(); n = n->parent) {
    if (n->tag == name) {
      // Closes the innermost match and everything still open inside it.
      leave_to(n->parent);
      return;
    }
  }
}

void Tree::text(std::string text) {
  if (skip_depth_ > 0 || text.empty()) return;
  append(current_, Node::text_node(std::move(text)));
}

std::unique_ptr<Node> parse(std::string_view html) {
  Tree tree;
  tokenize(html, tree);
  // Elements still open at the end of input need no closing, as they were attached when they
  // started.
  return tree.take_root();
}

}  // namespace pennoak::html2docx
