// The frame of every page: a narrow navigation strip on the left and the view
// of the current route on the right. It also applies the theme and reads the
// stored settings once when it is mounted.
import { useEffect, useLayoutEffect } from 'react';
import { Link, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { useAppDispatch, useAppSelector, useServices } from './hooks';
import { locationChanged } from '../state/router';
import { fetchState } from '../state/app';
import { selectThemeProperties } from '../state/selectors';
import { Dashboard } from './Dashboard';
import { Preferences } from './Preferences';
import { ComparePage } from './ComparePage';
import { NAV_LINKS, type NavLinkInfo } from './navLinks';

/** Put the theme's custom properties on an element (the document body). */
export function applyThemeProperties(style: CSSStyleDeclaration, properties: [string, string][]): void {
  for (const [name, value] of properties) style.setProperty(name, value);
}

function RouterBinding() {
  const location = useLocation();
  const navigate = useNavigate();
  const dispatch = useAppDispatch();
  const services = useServices();
  useEffect(() => {
    services.navigator.attach((path) => navigate(path));
    return () => services.navigator.attach(null);
  }, [navigate, services]);
  useEffect(() => {
    dispatch(locationChanged({ pathname: location.pathname, search: location.search, hash: location.hash }));
  }, [dispatch, location.pathname, location.search, location.hash]);
  return null;
}

function NavStrip() {
  const [dashboard, compare, settings] = NAV_LINKS as [NavLinkInfo, NavLinkInfo, NavLinkInfo];
  const item = (link: NavLinkInfo) => (
    <Link key={link.target} to={link.target} className="nav-icon" title={link.title} aria-label={link.title}>
      <i className={`fa ${link.icon}`} aria-hidden />
    </Link>
  );
  return (
    <nav className="nav-strip">
      <div className="nav-top">
        {item(dashboard)}
        {item(compare)}
      </div>
      <div className="nav-bottom">{item(settings)}</div>
    </nav>
  );
}

export function Frame() {
  const dispatch = useAppDispatch();
  const properties = useAppSelector(selectThemeProperties);
  const location = useLocation();

  useEffect(() => {
    void dispatch(fetchState());
  }, [dispatch]);

  // On every change of the theme settings and on every navigation.
  useLayoutEffect(() => {
    applyThemeProperties(document.body.style, properties);
  }, [properties, location.pathname]);

  return (
    <div className="frame">
      <RouterBinding />
      <NavStrip />
      <main className="centre">
        <Routes>
          <Route path="/dashboard/*" element={<Dashboard />} />
          <Route path="/compare/*" element={<ComparePage />} />
          <Route path="/preferences/*" element={<Preferences />} />
          <Route path="*" element={<Dashboard />} />
        </Routes>
      </main>
    </div>
  );
}
