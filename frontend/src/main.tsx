import { createRoot } from 'react-dom/client';
import 'font-awesome/css/font-awesome.css';
import 'react-toastify/ReactToastify.css';
import './styles/app.css';
import { hostBridge } from './bridge/bridge';
import { createAppStore } from './state/store';
import { App } from './views/App';

const { store, services } = createAppStore(hostBridge());

const root = document.getElementById('root');
if (root) createRoot(root).render(<App store={store} services={services} />);
