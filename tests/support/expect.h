/*
 * Gives tests two ways to check an exception's exact type and message. EXPECT_THROW_MSG runs a
 * statement in place. ExpectError instead takes an exception_ptr captured earlier and rethrows it
 * twice: first to check that a Boost property-tree error can also be caught as boost::exception,
 * then to match E and compare its dynamic type and what(). Throws wraps ExpectError in a Check, so
 * a table of cases can carry its expected error.
 */
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/exception/exception.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/throw_exception.hpp>

// Expects `statement` to throw exactly `type` with the text `message`.
#define EXPECT_THROW_MSG(statement, type, message)                                    \
  do {                                                                                \
    try {                                                                             \
      statement;                                                                      \
      ADD_FAILURE() << #statement " threw nothing";                                   \
    } catch (const type& e) {                                                         \
      EXPECT_EQ(typeid(e), typeid(type)) << "threw " << typeid(e).name();             \
      EXPECT_STREQ(e.what(), message);                                                \
    } catch (...) {                                                                   \
      ADD_FAILURE() << #statement " threw something other than " #type;               \
    }                                                                                 \
  } while (false)

// Expects `error` to hold an exception of type E with the text `what`, thrown as its library throws it:
// yaml-cpp and jsoncpp throw E itself; Boost throws boost::wrapexcept<E>, which a host may also catch as
// boost::exception.
template <typename E>
void ExpectError(const std::exception_ptr& error, const std::string& what) {
  // A null pointer means the statement finished without throwing.
  if (!error) {
    ADD_FAILURE() << "threw nothing, expected " << typeid(E).name();
    return;
  }
  // Only property-tree errors, such as ini_parser_error, are treated as thrown through Boost's
  // wrapper.
  constexpr bool boost_error = std::is_base_of<boost::property_tree::ptree_error, E>::value;
  if (boost_error) {
    try {
      // This first rethrow only probes the boost::exception base; the empty handler is the passing
      // case.
      std::rethrow_exception(error);
    } catch (const boost::exception&) {
    } catch (...) {
      ADD_FAILURE() << "a Boost error that a host cannot catch as boost::exception";
    }
  }
  try {
    // An exception_ptr can be rethrown again, so the same object is checked a second time.
    std::rethrow_exception(error);
  } catch (const E& e) {
    const std::type_info& type = typeid(e);
    if (boost_error) {
      // boost::wrapexcept<E> derives from E, so the handler above matches it while typeid still
      // shows the wrapper.
      EXPECT_TRUE(type == typeid(boost::wrapexcept<E>)) << "threw " << type.name();
    } else {
      EXPECT_TRUE(type == typeid(E)) << "threw " << type.name();
    }
    EXPECT_EQ(e.what(), what);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw " << typeid(e).name() << ": " << e.what() << ", expected " << typeid(E).name();
  } catch (...) {
    ADD_FAILURE() << "threw something that is no std::exception";
  }
}

using Check = std::function<void(const std::exception_ptr&)>;
template <typename E>
Check Throws(const std::string& what) {
  // what is captured by value, so the Check stays usable after the caller's string is gone.
  return [what](const std::exception_ptr& error) { ExpectError<E>(error, what); };
}
