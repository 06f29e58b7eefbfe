#pragma once

// A property member of an interface object: lets a host read and write a
// property as if it were a field. It holds the object and the interface's
// get_ and put_ operations of the property; reading calls the getter with
// a local value and yields it, writing calls the setter. The operations are
// virtual, so the implementing class's overrides run. Their int result is
// not looked at: failures arrive as exceptions and pass to the reader.
//
// Everything is expanded in the code that uses it (the host's included), so
// the field order belongs to the library's interface. Nothing checks that
// the member was bound: every implementing constructor binds all of them.
//
//   PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> Cache;
//   Cache.bind(this, &lumoInherentCapabilityDriverOperation::get_Cache,
//              &lumoInherentCapabilityDriverOperation::put_Cache);
//   bool on = driver->DriverOperation->Cache;   // get_Cache once
//   driver->DriverOperation->Cache = false;     // put_Cache(false) once
template <typename Interface, typename T>
class PropertyTemplate
{
public:
    using Getter = int (Interface::*)(T&);
    using Setter = int (Interface::*)(T);

    PropertyTemplate() = default;
    PropertyTemplate(const PropertyTemplate&) = delete;
    PropertyTemplate& operator=(const PropertyTemplate&) = delete;

    // setter stays null for a read-only property.
    void bind(Interface* owner_, Getter getter_, Setter setter_ = nullptr)
    {
        owner = owner_;
        getter = getter_;
        setter = setter_;
    }

    operator T() const
    {
        T value{};
        (owner->*getter)(value);
        return value;
    }

    PropertyTemplate& operator=(const T& value)
    {
        (owner->*setter)(value);
        return *this;
    }

    Interface* owner = nullptr;
    Getter getter = nullptr;
    Setter setter = nullptr;
};

// The indexed form, a lookup by key that returns a value instead of an error
// code (a channel by name, a channel name by position):
//
//   PropertyTemplate<LibTamberChannels, LibTamberChannel*(const std::string&)> Item;
//   LibTamberChannel* ch = channels->Item["CH101"];
template <typename Interface, typename Value, typename Key>
class PropertyTemplate<Interface, Value(Key)>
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
