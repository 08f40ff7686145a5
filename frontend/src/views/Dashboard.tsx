import { Link } from 'react-router-dom';
import { NAV_LINKS } from './navLinks';

export function Dashboard() {
  const cards = NAV_LINKS.filter((l) => l.target !== '/dashboard');
  return (
    <div className="dashboard">
      {cards.map((link) => (
        <Link key={link.target} to={link.target} className="dashboard-card">
          <i className={`fa ${link.icon} dashboard-icon`} aria-hidden />
          <div className="dashboard-title">{link.title}</div>
        </Link>
      ))}
    </div>
  );
}
