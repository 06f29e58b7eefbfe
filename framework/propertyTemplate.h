#pragma once

#include <type_traits>

// A property member of an interface object: lets a host read and write a
// property as if it were a field. It holds the object and the interface's
// get_ and put_ operations of the property; reading calls the getter with
// a value-initialised local and yields it, writing calls the setter. The
// operations are virtual, so the implementing class's overrides run. Their
// int result is not looked at: failures arrive as exceptions and pass to the
// reader.
//
// Everything is expanded in the code that uses it (the host's included), so
// the field order {owner, getter, setter} belongs to the library's interface.
// Nothing checks that the member was bound: every implementing constructor
// binds all of them.
//
//   PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> Cache;
//   Cache.bind(this, &lumoInherentCapabilityDriverOperation::get_Cache,
//              &lumoInherentCapabilityDriverOperation::put_Cache);
//   bool on = driver->DriverOperation->Cache;   // get_Cache once
//   driver->DriverOperation->Cache = false;     // put_Cache(false) once
//
// A read-only property is declared with the ReadOnly access tag. Its member
// has the same fields (the setter stays null) but no assignment, so a write
// is refused when the host compiles instead of calling through a null
// setter:
//
//   PropertyTemplate<LibTamberChannels, int, ReadOnly> Count;
//   driver->Channels->Count = 3;                 // does not compile

struct ReadWrite {};
struct ReadOnly {};

// The fields and the read shared by both access kinds.
template <typename Interface, typename T>
class PropertyMember
{
public:
    using Getter = int (Interface::*)(T&);
    using Setter = int (Interface::*)(T);

    PropertyMember() = default;
    PropertyMember(const PropertyMember&) = delete;
    PropertyMember& operator=(const PropertyMember&) = delete;

    operator T() const
    {
        // A getter may leave its output untouched (simulated reads do), so
        // the reader never sees an indeterminate value.
        T value{};
        (owner->*getter)(value);
        return value;
    }

    Interface* owner = nullptr;
    Getter getter = nullptr;
    Setter setter = nullptr;
};

template <typename Interface, typename T, typename Access = ReadWrite>
class PropertyTemplate;

template <typename Interface, typename T>
class PropertyTemplate<Interface, T, ReadWrite> : public PropertyMember<Interface, T>
{
public:
    using typename PropertyMember<Interface, T>::Getter;
    using typename PropertyMember<Interface, T>::Setter;

    void bind(Interface* owner_, Getter getter_, Setter setter_)
    {
        this->owner = owner_;
        this->getter = getter_;
        this->setter = setter_;
    }

    PropertyTemplate& operator=(const T& value)
    {
        (this->owner->*(this->setter))(value);
        return *this;
    }
};

template <typename Interface, typename T>
class PropertyTemplate<Interface, T, ReadOnly> : public PropertyMember<Interface, T>
{
public:
    using typename PropertyMember<Interface, T>::Getter;

    void bind(Interface* owner_, Getter getter_)
    {
        this->owner = owner_;
        this->getter = getter_;
        this->setter = nullptr;
    }
};

// The indexed form, a lookup by key that returns a value instead of an error
// code (a channel by name, a channel name by position):
//
//   PropertyTemplate<LibTamberChannels, LibTamberChannel*(const std::string&)> Item;
//   LibTamberChannel* ch = channels->Item["CH101"];
template <typename Interface, typename Value, typename Key>
class PropertyTemplate<Interface, Value(Key), ReadWrite>
{
public:
    using Getter = Value (Interface::*)(Key);

    PropertyTemplate() = default;
    PropertyTemplate(const PropertyTemplate&) = delete;
    PropertyTemplate& operator=(const PropertyTemplate&) = delete;

    void bind(Interface* owner_, Getter getter_)
    {
        owner = owner_;
        getter = getter_;
    }

    Value operator[](Key key) const { return (owner->*getter)(key); }

    Interface* owner = nullptr;
    Getter getter = nullptr;
};
