/*
 * Runs a restricted pickle interpreter over a PyTorch-style weight dictionary, keeping a value
 * stack, a stack of MARK positions and a memo of shared values. Only the opcodes listed in step
 * are accepted, and only allow-listed globals can be pushed. Calls can build only empty
 * dictionaries or tensor records, and persistent ids must describe storages. At STOP the one
 * remaining value must be a dictionary from strings to tensors, which becomes the list of
 * PickledTensor records. Depth counting and the nested flag bound how deep values go and forbid
 * changing a container once it sits inside another.
 */
#include "ml/Checkpoint/WeightUnpickler.hpp"

#include "ml/Weights/ByteReader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

namespace quillo::ml {

namespace {

// The values a weight dictionary's pickle can build. Containers are shared, as in Python, so a
// dictionary memoised before its items are set sees them when fetched again.
struct Value;
using ValuePtr = std::shared_ptr<Value>;

// The only things an allow-listed global can stand for.
enum class Callable : std::uint8_t { OrderedDict, RebuildTensor, Storage };

struct Global {
    Callable callable;
    // Used only when callable is Storage.
    DataType storageType = DataType::Float32;
};
struct Storage {
    DataType type;
    std::string key;
    // Taken from the persistent id's fifth item and checked to be non-negative.
    std::int64_t elements;
};
struct Tensor {
    Storage storage;
    std::int64_t offset;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
};
struct Tuple {
    std::vector<ValuePtr> items;
};
struct List {
    std::vector<ValuePtr> items;
};
struct Dict {
    std::vector<std::pair<ValuePtr, ValuePtr>> items;
};

struct Value {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Tuple, List, Dict, Global,
                 Storage, Tensor>
        data;
    int depth = 1;       // nesting depth, bounded so no input can build a recursion-deep structure
    bool nested = false; // once inside another container a value is frozen: no cycles, exact depths
};

// Checked on every push and again after items are added to a list or dictionary.
constexpr int maxDepth = 32;

struct AllowedGlobal {
    std::string_view module;
    std::string_view name;
    Global global;
};

// A global must match a module and name here exactly, or the pickle is refused as unsafe.
constexpr std::array allowedGlobals{
    AllowedGlobal{"collections", "OrderedDict", {Callable::OrderedDict}},
    AllowedGlobal{"torch._utils", "_rebuild_tensor_v2", {Callable::RebuildTensor}},
    AllowedGlobal{"torch", "FloatStorage", {Callable::Storage, DataType::Float32}},
    AllowedGlobal{"torch", "HalfStorage", {Callable::Storage, DataType::Float16}},
    AllowedGlobal{"torch", "BFloat16Storage", {Callable::Storage, DataType::BFloat16}},
    AllowedGlobal{"torch", "DoubleStorage", {Callable::Storage, DataType::Double}},
    AllowedGlobal{"torch", "LongStorage", {Callable::Storage, DataType::Int64}},
    AllowedGlobal{"torch", "IntStorage", {Callable::Storage, DataType::Int32}},
    AllowedGlobal{"torch", "CharStorage", {Callable::Storage, DataType::Int8}},
};

class Unpickler {
public:
    explicit Unpickler(std::span<const std::byte> bytes) : reader_(bytes) {}

    // Each opcode's byte position is kept for error messages. STOP ('.') turns the stack into the
    // result without reading further, and the first failing step ends the run.
    Expected<std::vector<PickledTensor>, CheckpointError> run() {
        while (true) {
            const auto at = reader_.position();
            const auto opcode = reader_.read<std::uint8_t>();
            if (!opcode) {
                return malformed("the pickle ends before its STOP opcode");
            }
            if (*opcode == '.') {
                return result();
            }
            if (auto failure = step(*opcode, at)) {
                return Unexpected{std::move(*failure)};
            }
        }
    }

private:
    using Failure = std::optional<CheckpointError>;

    static CheckpointError malformedError(std::string text) {
        return {CheckpointError::Kind::MalformedWeights, "weight dictionary: " + std::move(text)};
    }
    static Unexpected<CheckpointError> malformed(std::string text) {
        return Unexpected{malformedError(std::move(text))};
    }
    // A Failure of nullopt means the step succeeded.
    static Failure fail(std::string text) { return malformedError(std::move(text)); }
    static Failure unsafe(std::string text) {
        return CheckpointError{CheckpointError::Kind::UnsafePickle,
                               "weight dictionary refused: " + std::move(text)};
    }
    static Failure truncated() { return fail("the pickle is cut short"); }

    Failure push(ValuePtr value) {
        if (value->depth > maxDepth) {
            return fail("values nest too deeply");
        }
        stack_.push_back(std::move(value));
        return std::nullopt;
    }
    template <typename T>
    Failure pushValue(T data, int depth = 1) {
        return push(std::make_shared<Value>(Value{std::move(data), depth}));
    }
    // Callers must first check with canPop, since back() on an empty stack is undefined.
    ValuePtr pop() {
        auto value = std::move(stack_.back());
        stack_.pop_back();
        return value;
    }
    // Only values above the innermost MARK count. With five values and a mark at 3, canPop(2) is
    // true and canPop(3) is false.
    bool canPop(std::size_t count) const {
        const std::size_t floor = marks_.empty() ? 0 : marks_.back();
        return stack_.size() >= floor + count;
    }
    // Moves every value above the innermost mark out, in stack order, and drops that mark.
    std::optional<std::vector<ValuePtr>> popToMark() {
        if (marks_.empty()) {
            return std::nullopt;
        }
        const auto mark = marks_.back();
        marks_.pop_back();
        std::vector<ValuePtr> items(
            std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
            std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        return items;
    }
    // Freezes each item and returns one more than the deepest item's depth; an empty list gives 1.
    static int nestAll(const std::vector<ValuePtr>& items) {
        int depth = 0;
        for (const auto& item : items) {
            item->nested = true;
            depth = std::max(depth, item->depth);
        }
        return depth + 1;
    }

    Failure step(std::uint8_t opcode, std::size_t at) {
        switch (opcode) {
        case 0x80: // PROTO
            // The protocol number is read and ignored.
            return reader_.read<std::uint8_t>() ? std::nullopt : truncated();
        case 'c':
            return global();
        case 'q':
            return memoPut(reader_.read<std::uint8_t>());
        case 'r':
            return memoPut(reader_.read<std::uint32_t>());
        case 'h':
            return memoGet(reader_.read<std::uint8_t>());
        case 'j':
            return memoGet(reader_.read<std::uint32_t>());
        // MARK records the current stack height, which popToMark and canPop use as a floor.
        case '(':
            marks_.push_back(stack_.size());
            return std::nullopt;
        case ')':
            return pushValue(Tuple{});
        case ']':
            return pushValue(List{});
        case '}':
            return pushValue(Dict{});
        case 't':
            return tupleFromMark();
        case 0x85:
        case 0x86:
        case 0x87:
            // TUPLE1, TUPLE2 and TUPLE3 build tuples of 1, 2 and 3 items, since the opcodes are
            // 0x85 to 0x87.
            return tupleOf(static_cast<std::size_t>(opcode - 0x84));
        case 'R':
            return reduce();
        case 0x81: // NEWOBJ
            return newObject();
        case 'b':
            return build();
        case 's':
            return setItem();
        case 'u':
            return setItems();
        case 'a':
        case 'e':
            return append(opcode == 'e');
        case 'J':
            // BININT is signed 32-bit; BININT1 and BININT2 are unsigned.
            return integer(reader_.read<std::int32_t>());
        case 'K':
            return integer(reader_.read<std::uint8_t>());
        case 'M':
            return integer(reader_.read<std::uint16_t>());
        case 0x8a:
            return long1();
        case 'X':
            // BINUNICODE has a 4-byte length and SHORT_BINSTRING a 1-byte one; both push their
            // bytes as a std::string.
            return string(reader_.read<std::uint32_t>());
        case 'U':
            return string(reader_.read<std::uint8_t>());
        case 'N':
            return pushValue(std::monostate{});
        case 0x88:
            return pushValue(true);
        case 0x89:
            return pushValue(false);
        case 'G':
            return binaryFloat();
        case 'Q':
            return persistentId();
        default:
            // Any other opcode is refused as unsafe, giving its value and position.
            return unsafe("opcode 0x" + hex(opcode) + " at byte " + std::to_string(at) +
                          " is not part of a weight dictionary");
        }
    }

    static std::string hex(std::uint8_t value) {
        constexpr std::string_view digits = "0123456789abcdef";
        // Two lowercase hex digits, e.g. 0x93 gives "93".
        return {digits[value >> 4U], digits[value & 15U]};
    }

    Failure global() {
        // GLOBAL carries two newline-terminated lines: the module, then the name.
        std::string_view names[2];
        for (auto& name : names) {
            const auto start = reader_.position();
            std::size_t length = 0;
            while (true) {
                const auto c = reader_.read<char>();
                if (!c) {
                    return truncated();
                }
                if (*c == '\n') {
                    break;
                }
                ++length;
            }
            // The first pass only measures the line; this seeks back to take it, then skips the
            // newline.
            reader_.seek(start);
            name = *reader_.takeString(length);
            reader_.take(1);
        }
        for (const auto& allowed : allowedGlobals) {
            if (allowed.module == names[0] && allowed.name == names[1]) {
                return pushValue(allowed.global);
            }
        }
        // Names in the error are cut to 80 characters each.
        constexpr std::size_t shown = 80;
        return unsafe("it names the global \"" + std::string(names[0].substr(0, shown)) + "." +
                      std::string(names[1].substr(0, shown)) +
                      "\", which a weight dictionary never needs");
    }

    template <typename Index>
    Failure memoPut(std::optional<Index> index) {
        if (!index) {
            return truncated();
        }
        if (stack_.empty()) {
            return fail("memo store with an empty stack");
        }
        // The shared pointer itself is stored, so a later fetch pushes the same object, with any
        // items added since. Storing again under the same index replaces the earlier entry.
        memo_[*index] = stack_.back();
        return std::nullopt;
    }
    template <typename Index>
    Failure memoGet(std::optional<Index> index) {
        if (!index) {
            return truncated();
        }
        const auto found = memo_.find(*index);
        if (found == memo_.end()) {
            return fail("memo entry " + std::to_string(*index) + " was never stored");
        }
        // Goes through push, so a memoised value is held to the depth limit again.
        return push(found->second);
    }

    Failure tupleFromMark() {
        auto items = popToMark();
        if (!items) {
            return fail("TUPLE without a MARK");
        }
        const int depth = nestAll(*items);
        return pushValue(Tuple{std::move(*items)}, depth);
    }
    Failure tupleOf(std::size_t count) {
        if (!canPop(count)) {
            return fail("tuple of missing items");
        }
        std::vector<ValuePtr> items(count);
        // Popped from the end so that items keep their stack order.
        for (std::size_t i = count; i-- > 0;) {
            items[i] = pop();
        }
        const int depth = nestAll(items);
        return pushValue(Tuple{std::move(items)}, depth);
    }

    template <typename Int>
    Failure integer(std::optional<Int> value) {
        return value ? pushValue(static_cast<std::int64_t>(*value)) : truncated();
    }
    Failure long1() {
        const auto length = reader_.read<std::uint8_t>();
        if (!length) {
            return truncated();
        }
        // LONG1 holds up to 8 little-endian two's-complement bytes.
        if (*length > 8) {
            return fail("integer wider than 64 bits");
        }
        const auto bytes = reader_.take(*length);
        if (!bytes) {
            return truncated();
        }
        std::uint64_t value = 0;
        // The bytes are assembled from the last one down. For {0xFF, 0x7F} that gives 0x7FFF =
        // 32767; for {0x00, 0x80} it gives 0x8000, which the sign extension turns into -32768.
        // Zero bytes give 0.
        for (std::size_t i = bytes->size(); i-- > 0;) {
            value = (value << 8U) | static_cast<std::uint8_t>((*bytes)[i]);
        }
        if (*length > 0 && *length < 8 && (static_cast<std::uint8_t>(bytes->back()) & 0x80U) != 0) {
            value |= ~std::uint64_t{0} << (8U * *length); // sign-extend
        }
        return pushValue(static_cast<std::int64_t>(value));
    }
    template <typename Length>
    Failure string(std::optional<Length> length) {
        if (!length) {
            return truncated();
        }
        const auto text = reader_.takeString(*length);
        return text ? pushValue(std::string(*text)) : truncated();
    }
    Failure binaryFloat() {
        const auto raw = reader_.read<std::uint64_t>();
        if (!raw) {
            return truncated();
        }
        // Reverses the byte order of the value read.
        std::uint64_t swapped = 0; // stored big-endian
        for (int i = 0; i < 8; ++i) {
            swapped = (swapped << 8U) | ((*raw >> (8U * static_cast<unsigned>(i))) & 0xFFU);
        }
        return pushValue(std::bit_cast<double>(swapped));
    }

    // Accepts only ("storage", storage global, key, location, element count). The location must be
    // a string and is then dropped.
    Failure persistentId() {
        if (!canPop(1)) {
            return fail("persistent id missing");
        }
        const auto pid = pop();
        const auto* tuple = std::get_if<Tuple>(&pid->data);
        if (tuple == nullptr || tuple->items.size() != 5) {
            return unsafe("a persistent id that is not a storage record");
        }
        const auto& items = tuple->items;
        const auto* tag = std::get_if<std::string>(&items[0]->data);
        const auto* type = std::get_if<Global>(&items[1]->data);
        const auto* key = std::get_if<std::string>(&items[2]->data);
        const auto* elements = std::get_if<std::int64_t>(&items[4]->data);
        if (tag == nullptr || *tag != "storage" || type == nullptr ||
            type->callable != Callable::Storage || key == nullptr || elements == nullptr ||
            *elements < 0 || !std::holds_alternative<std::string>(items[3]->data)) {
            return unsafe("a persistent id that is not a storage record");
        }
        return pushValue(Storage{type->storageType, *key, *elements});
    }

    // The callable lies under its argument tuple. Only OrderedDict() with no arguments (giving an
    // empty dictionary) and _rebuild_tensor_v2 may be called.
    Failure reduce() {
        if (!canPop(2)) {
            return fail("REDUCE without a callable and arguments");
        }
        const auto arguments = pop();
        const auto callable = pop();
        const auto* global = std::get_if<Global>(&callable->data);
        const auto* tuple = std::get_if<Tuple>(&arguments->data);
        if (global == nullptr || tuple == nullptr) {
            return unsafe("a call of something other than an allowed global");
        }
        switch (global->callable) {
        case Callable::OrderedDict:
            if (!tuple->items.empty()) {
                return unsafe("OrderedDict built from arguments");
            }
            return pushValue(Dict{});
        case Callable::RebuildTensor:
            return rebuildTensor(tuple->items);
        case Callable::Storage:
            break;
        }
        return unsafe("a storage constructed by a call");
    }

    // The same rule as REDUCE, but only OrderedDict may be created here.
    Failure newObject() {
        if (!canPop(2)) {
            return fail("NEWOBJ without a class and arguments");
        }
        const auto arguments = pop();
        const auto cls = pop();
        const auto* global = std::get_if<Global>(&cls->data);
        const auto* tuple = std::get_if<Tuple>(&arguments->data);
        if (global == nullptr || global->callable != Callable::OrderedDict || tuple == nullptr ||
            !tuple->items.empty()) {
            return unsafe("an object other than an OrderedDict created with NEWOBJ");
        }
        return pushValue(Dict{});
    }

    // Every tuple item must be an integer; an empty tuple gives an empty vector.
    static std::optional<std::vector<std::int64_t>> integers(const ValuePtr& value) {
        const auto* tuple = std::get_if<Tuple>(&value->data);
        if (tuple == nullptr) {
            return std::nullopt;
        }
        std::vector<std::int64_t> numbers;
        for (const auto& item : tuple->items) {
            const auto* number = std::get_if<std::int64_t>(&item->data);
            if (number == nullptr) {
                return std::nullopt;
            }
            numbers.push_back(*number);
        }
        return numbers;
    }

    // _rebuild_tensor_v2(storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
    Failure rebuildTensor(const std::vector<ValuePtr>& arguments) {
        // The seventh, metadata argument is accepted but not read. requires_grad must be a bool
        // and the hooks an empty dictionary.
        if (arguments.size() != 6 && arguments.size() != 7) {
            return fail("a tensor rebuilt with " + std::to_string(arguments.size()) + " arguments");
        }
        const auto* storage = std::get_if<Storage>(&arguments[0]->data);
        const auto* offset = std::get_if<std::int64_t>(&arguments[1]->data);
        auto shape = integers(arguments[2]);
        auto strides = integers(arguments[3]);
        const auto* hooks = std::get_if<Dict>(&arguments[5]->data);
        if (storage == nullptr || offset == nullptr || !shape || !strides ||
            shape->size() != strides->size() || !std::holds_alternative<bool>(arguments[4]->data) ||
            hooks == nullptr || !hooks->items.empty()) {
            return fail("a tensor record with arguments of the wrong kinds");
        }
        return pushValue(Tensor{*storage, *offset, std::move(*shape), std::move(*strides)});
    }

    // The state is popped and dropped, and the object stays on the stack; canPop(2) ensures one
    // value remains for back().
    Failure build() {
        if (!canPop(2)) {
            return fail("BUILD without an object and its state");
        }
        const auto state = pop();
        // A state dictionary's own attributes (its "_metadata") arrive this way; they describe
        // module versions only, so they are checked for shape and dropped.
        if (!std::holds_alternative<Dict>(stack_.back()->data) ||
            !std::holds_alternative<Dict>(state->data)) {
            return unsafe("object state set on something other than a dictionary");
        }
        return std::nullopt;
    }

    // The target dictionary lies just below the items, which alternate key, value.
    Failure addItems(std::vector<ValuePtr> items, const char* what) {
        if (stack_.empty() || !canPop(1)) {
            return fail(std::string(what) + " without a dictionary");
        }
        auto& target = stack_.back();
        auto* dict = std::get_if<Dict>(&target->data);
        // An odd count would leave a key without a value.
        if (dict == nullptr || items.size() % 2 != 0) {
            return fail(std::string(what) + " on something other than a dictionary");
        }
        target->depth = std::max(target->depth, nestAll(items));
        // A frozen target would let items change a container that is already counted inside
        // another.
        if (target->nested) {
            return fail(std::string(what) + " on a dictionary already stored elsewhere");
        }
        // Duplicate keys are kept, in order, and each becomes its own result entry.
        for (std::size_t i = 0; i < items.size(); i += 2) {
            dict->items.emplace_back(std::move(items[i]), std::move(items[i + 1]));
        }
        return target->depth > maxDepth ? fail("values nest too deeply") : std::nullopt;
    }
    Failure setItem() {
        // Needs the dictionary, the key and the value, all above the innermost mark.
        if (!canPop(3)) {
            return fail("SETITEM without a key and value");
        }
        auto value = pop();
        auto key = pop();
        return addItems({std::move(key), std::move(value)}, "SETITEM");
    }
    Failure setItems() {
        auto items = popToMark();
        if (!items) {
            return fail("SETITEMS without a MARK");
        }
        return addItems(std::move(*items), "SETITEMS");
    }
    Failure append(bool many) {
        std::vector<ValuePtr> items;
        if (many) {
            auto marked = popToMark();
            if (!marked) {
                return fail("APPENDS without a MARK");
            }
            items = std::move(*marked);
        } else {
            if (!canPop(2)) {
                return fail("APPEND without a list and item");
            }
            items.push_back(pop());
        }
        // For APPENDS the list must also lie above any outer mark.
        if (stack_.empty() || !canPop(1)) {
            return fail("APPEND without a list");
        }
        auto& target = stack_.back();
        auto* list = std::get_if<List>(&target->data);
        if (list == nullptr) {
            return fail("APPEND on something other than a list");
        }
        target->depth = std::max(target->depth, nestAll(items));
        if (target->nested) {
            return fail("APPEND on a list already stored elsewhere");
        }
        for (auto& item : items) {
            list->items.push_back(std::move(item));
        }
        return target->depth > maxDepth ? fail("values nest too deeply") : std::nullopt;
    }

    Expected<std::vector<PickledTensor>, CheckpointError> result() {
        // Exactly one value must remain, and no MARK may be left open.
        if (stack_.size() != 1 || !marks_.empty()) {
            return malformed("the pickle does not end with exactly one value");
        }
        const auto* dict = std::get_if<Dict>(&stack_.back()->data);
        if (dict == nullptr) {
            return malformed("the pickle does not hold a dictionary");
        }
        std::vector<PickledTensor> tensors;
        // Tensors come out in dictionary insertion order.
        for (const auto& [key, value] : dict->items) {
            const auto* name = std::get_if<std::string>(&key->data);
            const auto* tensor = std::get_if<Tensor>(&value->data);
            if (name == nullptr) {
                return malformed("a key that is not a string");
            }
            if (tensor == nullptr) {
                return malformed("the entry \"" + *name + "\" is not a tensor");
            }
            tensors.push_back({*name, tensor->storage.type, tensor->storage.key,
                               tensor->storage.elements, tensor->offset, tensor->shape,
                               tensor->strides});
        }
        return tensors;
    }

    ByteReader reader_;
    // Every value built so far, shared with memo_ and with containers through shared pointers.
    std::vector<ValuePtr> stack_;
    // Stack heights recorded by MARK, innermost last.
    std::vector<std::size_t> marks_;
    // Keyed by the index from the pickle; 1-byte and 4-byte indexes share one map.
    std::unordered_map<std::uint32_t, ValuePtr> memo_;
};

} // namespace

Expected<std::vector<PickledTensor>, CheckpointError>
unpickleStateDict(std::span<const std::byte> pickle) {
    // A fresh Unpickler per call, so no stack, mark or memo state carries between pickles.
    return Unpickler(pickle).run();
}

} // namespace quillo::ml
