// The conversion of the SLAM wrapper's transform into the library's: translation and
// quaternion x, y, z, w copied unchanged, the validity as given.

#include "ambula/foundation/TrafoT.h"

#include "mapping/Rigid3.h"

template <class T>
template <class U, class>
TrafoT<T>::TrafoT(const mapping::Rigid3<double>& rigid, bool isValid)
    : translation(rigid.translation.x, rigid.translation.y, rigid.translation.z),
      rotation(rigid.rotation.w, rigid.rotation.x, rigid.rotation.y, rigid.rotation.z),  // Eigen: w first
      valid(isValid) {}

template TrafoT<double>::TrafoT(const mapping::Rigid3<double>&, bool);
